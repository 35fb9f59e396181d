/*
 * Installs handlers for fatal signals that write a text dump (signal number, fault address, thread
 * id, backtrace and the process's memory map) into a directory, then let the default action run.
 * installCrashHandler must run before any crash. It opens the directory and a spare descriptor,
 * takes the UTC offset, loads backtrace's unwinder and gives the calling thread an alternate
 * stack. Other threads get their stacks through installThreadAltStack. The handler builds the file
 * name from the wall clock using only signal-safe formatting, in the same shape that crashDumpName
 * gives from a struct tm.
 */
#include "platform/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/paths.h"

namespace platform {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};
// installThreadAltStack also accepts an existing enabled stack of at least half this size (32
// KiB).
constexpr std::size_t kAltStackSize = 64 * 1024;
long g_utcOffset = 0;  // seconds east of UTC, taken at install (localtime is not signal-safe)
// The dump directory, and a spare descriptor closed in the handler so the dump file can be opened
// when every other descriptor is in use.
std::atomic<int> g_dirFd{-1};
std::atomic<int> g_spareFd{-1};

// One thread's alternate stack, freed (after switching it off) when the thread ends.
struct AltStack {
    // Null means this thread mapped no stack of its own, so the destructor leaves the signal stack
    // alone.
    void* mem = nullptr;
    ~AltStack() {
        if (!mem) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        // The stack is switched off before it is unmapped, so no signal can be delivered onto
        // memory that is gone.
        sigaltstack(&off, nullptr);
        munmap(mem, kAltStackSize);
    }
};
thread_local AltStack t_altStack;

// Async-signal-safe text helpers.
struct Out {
    // Fixed buffer, because the handler may not allocate. str and num stop one byte short of the
    // end, which leaves room for the NUL the caller writes.
    char buf[512];
    std::size_t len = 0;
    void str(const char* s) {
        while (*s && len < sizeof buf - 1) buf[len++] = *s++;
    }
    // Digits are produced least significant first into tmp, padded with zeros to width, then
    // copied in reverse. num(7, 2) gives "07" and num(255, 0, 16) gives "ff".
    void num(unsigned long v, int width = 0, int base = 10) {
        char tmp[32];
        int n = 0;
        do {
            tmp[n++] = "0123456789abcdef"[v % static_cast<unsigned>(base)];
            v /= static_cast<unsigned>(base);
        } while (v && n < 32);
        while (n < width && n < 32) tmp[n++] = '0';
        while (n > 0 && len < sizeof buf - 1) buf[len++] = tmp[--n];
    }
    // The buffer is emptied even when write fails or returns 0, so the next text starts fresh.
    void flush(int fd) {
        std::size_t done = 0;
        while (done < len) {
            ssize_t w = write(fd, buf + done, len - done);
            if (w <= 0) break;
            done += static_cast<std::size_t>(w);
        }
        len = 0;
    }
};

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civil(long days, int& y, int& m, int& d) {
    // Converts a day count to a Gregorian date in integer arithmetic only. For days = 0, era is 4,
    // doe 135080, yoe 369, doy 306 and mp 10, which gives d = 1, m = 1 and y = 1970.
    days += 719468;
    long era = (days >= 0 ? days : days - 146096) / 146097;
    long doe = days - era * 146097;
    long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

void handler(int sig, siginfo_t* info, void*) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    long local = now.tv_sec + g_utcOffset;
    // Floor division keeps secs in 0..86399 for times before the epoch: local = -1 gives days = -1
    // and secs = 86399.
    long days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    long secs = local - days * 86400;
    int y, mo, d;
    civil(days, y, mo, d);

    Out path;
    // The name is YY.MM.DD.hh.mm.ss.mmm.dmp in local time. The year is unpadded and the other
    // fields are zero-padded to 2 digits, with 3 for the milliseconds.
    path.num(static_cast<unsigned long>(y - 2000));
    path.str(".");
    path.num(static_cast<unsigned long>(mo), 2);
    path.str(".");
    path.num(static_cast<unsigned long>(d), 2);
    path.str(".");
    path.num(static_cast<unsigned long>(secs / 3600), 2);
    path.str(".");
    path.num(static_cast<unsigned long>(secs / 60 % 60), 2);
    path.str(".");
    path.num(static_cast<unsigned long>(secs % 60), 2);
    path.str(".");
    path.num(static_cast<unsigned long>(now.tv_nsec / 1000000), 3);
    path.str(".dmp");
    // len is at most 511, so the terminator always fits; openat needs it.
    path.buf[path.len] = '\0';

    // The spare slot makes room for the dump; once it is open, the directory's slot is given up for
    // the memory map.
    int spare = g_spareFd.exchange(-1);
    if (spare >= 0) close(spare);
    // exchange(-1) hands the descriptor to one entry only, so a later entry sees -1 and neither
    // closes nor uses it again.
    int dirFd = g_dirFd.exchange(-1);
    // Without a directory, no dump is written, but the default action below still runs.
    int fd = dirFd >= 0 ? openat(dirFd, path.buf, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
    if (dirFd >= 0) close(dirFd);
    if (fd >= 0) {
        Out o;
        o.str("signal ");
        o.num(static_cast<unsigned long>(sig));
        o.str("\nfault address 0x");
        // A null info is printed as address 0.
        o.num(reinterpret_cast<unsigned long>(info ? info->si_addr : nullptr), 0, 16);
        o.str("\nthread ");
        o.num(static_cast<unsigned long>(syscall(SYS_gettid)));
        o.str("\n\nbacktrace:\n");
        o.flush(fd);
        void* frames[64];
        // Up to 64 frames are taken. backtrace_symbols_fd writes straight to the descriptor
        // without the heap.
        int n = backtrace(frames, 64);
        backtrace_symbols_fd(frames, n, fd);
        o.str("\nmemory map:\n");
        o.flush(fd);
        int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
        if (maps >= 0) {
            char buf[4096];
            ssize_t r;
            // Copies the map in 4 KiB chunks and stops at the first short or failed write.
            while ((r = read(maps, buf, sizeof buf)) > 0)
                if (write(fd, buf, static_cast<std::size_t>(r)) != r) break;
            close(maps);
        }
        close(fd);
    }
    // Default action, so a core dump still happens.
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

// Gives the same name shape for callers outside the handler. snprintf cuts the name at 99
// characters.
std::string crashDumpName(const std::tm& t, int millis) {
    char name[100];
    std::snprintf(name, sizeof name, "%d.%.2d.%.2d.%.2d.%.2d.%.2d.%.3d.dmp", t.tm_year + 1900 - 2000,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, millis);
    return name;
}

// Returns at once when the thread already has an enabled stack of at least 32 KiB or mapped its
// own earlier. A failed mmap or sigaltstack leaves the thread without one, silently.
void installThreadAltStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
        current.ss_size >= kAltStackSize / 2)
        return;
    if (t_altStack.mem) return;
    void* mem =
        mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) return;
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = kAltStackSize;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(mem, kAltStackSize);
        return;
    }
    // Recorded only after sigaltstack accepted the stack, so the destructor disables only a stack
    // that is in place.
    t_altStack.mem = mem;
}

void installCrashHandler(const std::string& dir) {
    // Uses the given directory, else the program's directory, else "/".
    const std::string d = !dir.empty() ? dir : !programDir().empty() ? programDir() : std::string(1, '/');
    makeDirs(d);
    // A failed open stores -1, and the handler then writes no dump. The exchanges below close the
    // descriptors of an earlier install, so calling this again replaces them.
    int dirFd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (int old = g_dirFd.exchange(dirFd); old >= 0) close(old);
    if (int old = g_spareFd.exchange(spare); old >= 0) close(old);

    // tzset loads the time zone, so tm_gmtoff is current. The handler adds this offset to the UTC
    // clock instead of calling localtime.
    tzset();
    std::time_t t = std::time(nullptr);
    std::tm lt{};
    localtime_r(&t, &lt);
    g_utcOffset = lt.tm_gmtoff;

    // backtrace() loads its unwinder on first use; do that now, not inside the handler.
    void* warm[2];
    backtrace(warm, 2);

    installThreadAltStack();

    struct sigaction sa {};
    sa.sa_sigaction = handler;
    // SA_RESETHAND restores the default action on entry, so a fault inside the handler ends the
    // process instead of recursing. SA_ONSTACK runs the handler on the alternate stack.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) sigaction(s, &sa, nullptr);
}

}  // namespace platform
