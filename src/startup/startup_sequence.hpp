// The program's entry: process-wide setup, the command line, the startup order
// and the final wait.
#pragma once

namespace halyx {

// Runs the whole startup sequence; returns only through exitProcess.
int runProxy(int argc, char** argv);

}  // namespace halyx
