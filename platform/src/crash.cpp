#include "platform/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/paths.h"

namespace platform {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
char g_dir[4096];
long g_utcOffset = 0;  // seconds east of UTC, taken at install (localtime is not signal-safe)
alignas(16) char g_altStack[64 * 1024];

// Async-signal-safe text helpers.
struct Out {
    char buf[512];
    std::size_t len = 0;
    void str(const char* s) {
        while (*s && len < sizeof buf - 1) buf[len++] = *s++;
    }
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
    long days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    long secs = local - days * 86400;
    int y, mo, d;
    civil(days, y, mo, d);

    Out path;
    path.str(g_dir);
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
    path.buf[path.len] = '\0';

    int fd = open(path.buf, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        Out o;
        o.str("signal ");
        o.num(static_cast<unsigned long>(sig));
        o.str("\nfault address 0x");
        o.num(reinterpret_cast<unsigned long>(info ? info->si_addr : nullptr), 0, 16);
        o.str("\nthread ");
        o.num(static_cast<unsigned long>(syscall(SYS_gettid)));
        o.str("\n\nbacktrace:\n");
        o.flush(fd);
        void* frames[64];
        int n = backtrace(frames, 64);
        backtrace_symbols_fd(frames, n, fd);
        o.str("\nmemory map:\n");
        o.flush(fd);
        int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
        if (maps >= 0) {
            char buf[4096];
            ssize_t r;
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

std::string crashDumpName(const std::tm& t, int millis) {
    char name[100];
    std::snprintf(name, sizeof name, "%d.%.2d.%.2d.%.2d.%.2d.%.2d.%.3d.dmp", t.tm_year + 1900 - 2000,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, millis);
    return name;
}

namespace {
// One alternate stack per thread, released at thread exit after the kernel is told to forget it.
struct ThreadAltStack {
    std::unique_ptr<char[]> mem;
    ThreadAltStack() {
        const std::size_t size = std::max<std::size_t>(SIGSTKSZ, 64 * 1024);
        mem.reset(new char[size]);
        stack_t ss{};
        ss.ss_sp = mem.get();
        ss.ss_size = size;
        if (sigaltstack(&ss, nullptr) != 0) mem.reset();
    }
    ~ThreadAltStack() {
        if (!mem) return;
        stack_t ss{};
        ss.ss_flags = SS_DISABLE;
        sigaltstack(&ss, nullptr);
    }
};
}  // namespace

void installThreadAltStack() {
    thread_local ThreadAltStack stack;
}

void installCrashHandler(const std::string& dir) {
    std::string d = dir.empty() ? programDir() : dir;
    if (!d.empty() && d.back() != '/') d += '/';
    makeDirs(d);
    std::snprintf(g_dir, sizeof g_dir, "%s", d.c_str());

    tzset();
    std::time_t t = std::time(nullptr);
    std::tm lt{};
    localtime_r(&t, &lt);
    g_utcOffset = lt.tm_gmtoff;

    // backtrace() loads its unwinder on first use; do that now, not inside the handler.
    void* warm[2];
    backtrace(warm, 2);

    stack_t ss{};
    ss.ss_sp = g_altStack;
    ss.ss_size = sizeof g_altStack;
    sigaltstack(&ss, nullptr);

    struct sigaction sa {};
    sa.sa_sigaction = handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) sigaction(s, &sa, nullptr);
}

}  // namespace platform
