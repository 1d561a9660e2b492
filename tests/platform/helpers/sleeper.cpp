// A stand-in for a long-running program (the game, a companion): a real compiled binary, so
// that /proc/<pid>/exe names it, which sleeps until a signal ends it. It never outlives the
// test that started it, however that test ends: it ends with the process that started it,
// and after ten minutes in any case (no test keeps one that long).
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

int main() {
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended before the line above.
    if (::getppid() != parent) return 0;
    ::alarm(600);
    for (;;) ::pause();
}
