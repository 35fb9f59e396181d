#include "platform/log.h"

#include <log4cplus/consoleappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/sync/mutex.h"

namespace platform::log {
namespace {

struct Current {
    platform::Mutex mutex;
    const char* name GUARDED_BY(mutex) = "ZvorMG";
    // Every handle ever made stays here, so a thread still using an old one never sees it freed.
    std::deque<log4cplus::Logger> handles GUARDED_BY(mutex);
    std::atomic<log4cplus::Logger*> logger{nullptr};
    // Set by shutdown(); `writing` counts the lines inside log4cplus, so shutdown() can wait for them.
    std::atomic<bool> closed{false};
    std::atomic<int> writing{0};
};

// Never destroyed: threads of never-destroyed components may still log while the process exits.
Current& current() {
    static Current* c = new Current;
    return *c;
}

log4cplus::LogLevel toLog4cplus(Level level) {
    return static_cast<log4cplus::LogLevel>(level);
}

// Loggers are handles into log4cplus' hierarchy; one per name is kept for the life of the process.
log4cplus::Logger& logger() {
    Current& c = current();
    log4cplus::Logger* l = c.logger.load(std::memory_order_acquire);
    if (l) return *l;
    platform::MutexLock lock(c.mutex);
    l = c.logger.load(std::memory_order_relaxed);
    if (!l) {
        l = &c.handles.emplace_back(log4cplus::Logger::getInstance(c.name));
        c.logger.store(l, std::memory_order_release);
    }
    return *l;
}

// A line's way into log4cplus: it counts itself in before it looks at the flag, so shutdown() either
// sees it and waits or it sees the flag and writes nothing.
class Writing {
  public:
    explicit Writing(Current& c) : c_(c) {
        c_.writing.fetch_add(1);
        open_ = !c_.closed.load();
    }
    ~Writing() { c_.writing.fetch_sub(1); }
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;
    bool open() const { return open_; }

  private:
    Current& c_;
    bool open_ = false;
};

bool isControl(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

}  // namespace

std::string escapeControls(std::string_view text, std::size_t capacity) {
    std::string out;
    out.reserve(text.size() + 16);
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        char esc[4] = {ch};
        std::size_t len = 1;
        if (isControl(c)) {
            esc[0] = '\\';
            len = 2;
            if (c == '\n')
                esc[1] = 'n';
            else if (c == '\r')
                esc[1] = 'r';
            else if (c == '\t')
                esc[1] = 't';
            else {
                esc[1] = 'x';
                esc[2] = "0123456789abcdef"[c >> 4];
                esc[3] = "0123456789abcdef"[c & 0xf];
                len = 4;
            }
        }
        // Cut on a whole escape, leaving room for "...".
        if (out.size() + len + 3 > capacity) {
            out += "...";
            break;
        }
        out.append(esc, len);
    }
    return out;
}

void setLoggerName(const char* name) {
    Current& c = current();
    platform::MutexLock lock(c.mutex);
    c.name = name;
    c.logger.store(&c.handles.emplace_back(log4cplus::Logger::getInstance(name)), std::memory_order_release);
}

const char* loggerName() {
    Current& c = current();
    platform::MutexLock lock(c.mutex);
    return c.name;
}

void initStderrLog(const char* name) {
    log4cplus::initialize();
    setLoggerName(name);
    log4cplus::SharedAppenderPtr appender(
        new log4cplus::ConsoleAppender(/*logToStdErr=*/true, /*immediateFlush=*/true));
    appender->setName(name);
    // The journal adds the time itself.
    appender->setLayout(std::make_unique<log4cplus::PatternLayout>("%-5p {%l} [%c]  %m%n"));
    log4cplus::Logger l = log4cplus::Logger::getInstance(name);
    l.removeAllAppenders();
    l.setLogLevel(log4cplus::INFO_LOG_LEVEL);
    l.addAppender(appender);
}

void shutdown() {
    Current& c = current();
    if (c.closed.exchange(true)) return;
    // A line takes microseconds; one held by a disk that never answers is not waited for past a second.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (c.writing.load() > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    log4cplus::Logger::shutdown();
}

bool enabled(Level level) {
    return !current().closed.load(std::memory_order_relaxed) && logger().isEnabledFor(toLog4cplus(level));
}

void write(Level level, const char* file, int line, const char* function, const char* format, ...) {
    char text[kMessageCapacity];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) {
        std::snprintf(text, sizeof text, "(unformattable log line: %s)", format);
    } else if (static_cast<std::size_t>(n) >= sizeof text) {
        std::memcpy(text + sizeof text - 4, "...", 4);
    }
    Writing writing(current());
    if (!writing.open()) return;
    // Only a line holding a control character pays for a copy.
    for (const char* p = text; *p; ++p) {
        if (isControl(static_cast<unsigned char>(*p))) {
            logger().forcedLog(toLog4cplus(level), escapeControls(text, kMessageCapacity - 1), file, line,
                               function);
            return;
        }
    }
    logger().forcedLog(toLog4cplus(level), text, file, line, function);
}

}  // namespace platform::log
