#pragma once
// Log lines of every component go through these macros. They carry the call site's file, line and
// function signature, and the format string is checked by the compiler.

#include <cstddef>

namespace platform::log {

enum class Level { Info = 20000, Warn = 30000, Error = 40000 };

// Longest message text; longer ones are cut and end in "...".
inline constexpr std::size_t kMessageCapacity = 10240;

// The logger every line goes to ("ZvorMG" unless a program names its own). Call before the first line.
void setLoggerName(const char* name);
const char* loggerName();

// Sends the lines of `name` at INFO and above to standard error, for a program that keeps no log file
// (under systemd they reach the journal).
void initStderrLog(const char* name);

bool enabled(Level level);
void write(Level level, const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

}  // namespace platform::log

#define ZV_LOG_AT(level, ...)                                                                         \
    do {                                                                                              \
        if (::platform::log::enabled(level))                                                          \
            ::platform::log::write(level, __FILE_NAME__, __LINE__, __PRETTY_FUNCTION__, __VA_ARGS__); \
    } while (0)

#define ZV_LOG_INFO(...) ZV_LOG_AT(::platform::log::Level::Info, __VA_ARGS__)
#define ZV_LOG_WARN(...) ZV_LOG_AT(::platform::log::Level::Warn, __VA_ARGS__)
#define ZV_LOG_ERROR(...) ZV_LOG_AT(::platform::log::Level::Error, __VA_ARGS__)
