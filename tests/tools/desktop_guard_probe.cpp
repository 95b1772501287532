// Runs the desktop-launch guard as a start from a desktop shell would, with a
// stand-in usage text, so tests can watch its output and exit status.
#include "logging/process_logger.hpp"
#include "startup/trap_windows.hpp"

int main() {
    halyx::runDesktopLaunchGuard([] { halyx::writeStdout("USAGE TEXT\r\n"); });
}
