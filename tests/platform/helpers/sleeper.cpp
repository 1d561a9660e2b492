// A stand-in for a long-running program (the game, a companion): a real compiled binary, so
// that /proc/<pid>/exe names it, which sleeps until a signal ends it.
#include <unistd.h>

int main() {
    for (;;) pause();
}
