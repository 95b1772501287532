#include "startup/startup_sequence.hpp"

int main(int argc, char** argv) {
    return halyx::runProxy(argc, argv);
}
