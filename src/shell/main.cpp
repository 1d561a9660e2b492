// Process entry.
#include "shell/shell.h"

// The exit status is 0 after a hand-over, 1 when start-up fails.
int main(int argc, char** argv) {
    return tarvels::shell::run(argc, argv);
}
