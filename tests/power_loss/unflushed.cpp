// The power-loss sweeps model what a flush makes durable (the power-loss platform for the
// program's own files, commit-is-durable for SQLite) and rewrite the real tree at each cut,
// so the machine's own flushes only cost time: thousands of them per sweep on a busy disk.
// This test program defines them as no-ops; the definitions take the place of the C
// library's for the program itself and for the SQLite library it loads. A kill sweep may
// watch them (`before_flush`) to die at a database commit.
#include <unistd.h>

#include "sweep.h"

extern "C" int fsync(int fd) {
    if (auto hook = tarvels::plt::before_flush.load()) hook(fd);
    return 0;
}
extern "C" int fdatasync(int fd) {
    if (auto hook = tarvels::plt::before_flush.load()) hook(fd);
    return 0;
}
