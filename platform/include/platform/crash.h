#pragma once
// Crash dumps: on SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT a text dump is written to
// <dir>/<yy>.<MM>.<dd>.<hh>.<mm>.<ss>.<mmm>.dmp (local time, year minus 2000) with the signal, fault
// address, thread id, a backtrace and the memory map; then the signal is raised again so the default
// action (core dump) still happens.

#include <ctime>
#include <string>

namespace platform {

// Installs the handlers; dumps go to `dir` (the program directory when empty). Call again to move them.
void installCrashHandler(const std::string& dir = {});

// Gives the calling thread its own alternate signal stack (freed when the thread ends), so a stack
// overflow on it still reaches the handler. platform::Thread calls it for every thread it starts.
void installThreadAltStack();

// The dump file name for a local time and milliseconds, e.g. "21.04.02.09.05.07.042.dmp".
std::string crashDumpName(const std::tm& local, int millis);

}  // namespace platform
