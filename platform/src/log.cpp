#include "platform/log.h"

#include <log4cplus/consoleappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

namespace platform::log {
namespace {

struct Current {
    std::mutex mutex;
    const char* name = "ZvorMG";
    // Every handle ever made stays here, so a thread still using an old one never sees it freed.
    std::deque<log4cplus::Logger> handles;
    std::atomic<log4cplus::Logger*> logger{nullptr};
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
    std::lock_guard lock(c.mutex);
    l = c.logger.load(std::memory_order_relaxed);
    if (!l) {
        l = &c.handles.emplace_back(log4cplus::Logger::getInstance(c.name));
        c.logger.store(l, std::memory_order_release);
    }
    return *l;
}

}  // namespace

void setLoggerName(const char* name) {
    Current& c = current();
    std::lock_guard lock(c.mutex);
    c.name = name;
    c.logger.store(&c.handles.emplace_back(log4cplus::Logger::getInstance(name)), std::memory_order_release);
}

const char* loggerName() {
    Current& c = current();
    std::lock_guard lock(c.mutex);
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

bool enabled(Level level) {
    return logger().isEnabledFor(toLog4cplus(level));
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
    logger().forcedLog(toLog4cplus(level), text, file, line, function);
}

}  // namespace platform::log
