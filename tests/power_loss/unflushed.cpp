// The power-loss sweeps model what a flush makes durable (the power-loss platform for the
// program's own files, commit-is-durable for SQLite) and rewrite the real tree at each cut,
// so the machine's own flushes only cost time: thousands of them per sweep on a busy disk.
// This test program defines them as no-ops; the definitions take the place of the C
// library's for the program itself and for the SQLite library it loads.
#include <unistd.h>

extern "C" int fsync(int) {
    return 0;
}
extern "C" int fdatasync(int) {
    return 0;
}
