#pragma once
// Crash dumps: on SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT or SIGTRAP a text dump is written to
// <dir>/<yy>.<MM>.<dd>.<hh>.<mm>.<ss>.<mmm>.dmp (local time, year minus 2000) with the signal, fault
// address, thread id, a backtrace and the memory map; then the signal is raised again so the default
// action (core dump) still happens.

#include <ctime>
#include <string>

namespace platform {

// Installs the handlers; dumps go to `dir` (the program directory when empty). Call again to move them.
// The directory and one spare descriptor stay open, so a dump is written even when the process has
// run out of descriptors. Also gives the calling thread its alternate signal stack.
void installCrashHandler(const std::string& dir = {});

// Gives the calling thread an alternate signal stack, so the handler can run after a stack overflow;
// it is freed when the thread ends. A thread that already has one large enough keeps it. Every thread
// the project starts calls this first (platform::Thread does it).
void installThreadAltStack();

// The dump file name for a local time and milliseconds, e.g. "21.04.02.09.05.07.042.dmp".
std::string crashDumpName(const std::tm& local, int millis);

}  // namespace platform
