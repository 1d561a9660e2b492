// A stand-in for a long-running program (the game, a companion): a real compiled binary, so
// that /proc/<pid>/exe names it, which sleeps until a signal ends it. It never outlives the
// test that started it, however that test ends: it ends with the process that started it,
// and after ten minutes in any case (no test keeps one that long).
#include <unistd.h>

#include "stand_in.h"

int main() {
    tie_to_starter();
    for (;;) ::pause();
}
