// What every stand-in does first: it ends with the process that started it, and after ten
// minutes in any case, so that it never outlives the test that started it, however that
// test ends. A test about a game that outlives the program (the program closed and started
// again while it runs) sets TARVELS_STAND_IN_UNTIED=1: the stand-in then keeps only the ten
// minutes, and the test ends it itself.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

// The test names the process that starts its stand-ins in TARVELS_STAND_IN_PARENT (see
// tests/testing/processes.h). Reading getppid() here instead would be too late: a test
// killed while it starts one has already handed its child to the reaper, and the death
// signal would then be tied to the reaper. Without the variable (the program itself starts
// the stand-in, in the end-to-end tests) the parent of the moment is taken.
inline void tie_to_starter() {
    ::alarm(600);
    if (const char* untied = ::getenv("TARVELS_STAND_IN_UNTIED"); untied && untied[0] == '1') {
        return;
    }
    pid_t parent = ::getppid();
    if (const char* named = ::getenv("TARVELS_STAND_IN_PARENT")) {
        char* end = nullptr;
        const long pid = ::strtol(named, &end, 10);
        if (end == named || *end != '\0' || pid <= 0) ::_exit(2);
        parent = static_cast<pid_t>(pid);
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The starter may have ended before the line above.
    if (::getppid() != parent) ::_exit(0);
}
