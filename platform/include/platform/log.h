#pragma once
// Log lines of every component go through these macros. They carry the call site's file, line and
// function signature, and the format string is checked by the compiler. Lines are written at INFO or
// ERROR only. Control characters in the message text (C0 bytes and DEL) are written escaped ("\n",
// "\r", "\t", "\xNN"), so no logged value can start a line of its own.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::log {

enum class Level { Info = 20000, Error = 40000 };

// Longest message text (before escaping); longer ones are cut and end in "...".
inline constexpr std::size_t kMessageCapacity = 10240;

// The logger every line goes to ("ZvorMG" unless a program names its own). Call before the first line.
void setLoggerName(const char* name);
const char* loggerName();

// Sends the lines of `name` at INFO and above to standard error, for a program that keeps no log file
// (under systemd they reach the journal).
void initStderrLog(const char* name);

// Closes every appender of log4cplus, on the calling thread before its program returns from main: at exit
// the library's own clean-up would close them after the thread's logging data are gone, and a time-based
// appender's close rolls the file over and writes. Lines written afterwards (threads a stop never waits
// for) are dropped; the lines being written when it is called are waited for.
void shutdown();

// shutdown() when it goes out of scope: the first object of a program's main.
class ShutdownAtReturn {
  public:
    ShutdownAtReturn() = default;
    ~ShutdownAtReturn() { shutdown(); }
    ShutdownAtReturn(const ShutdownAtReturn&) = delete;
    ShutdownAtReturn& operator=(const ShutdownAtReturn&) = delete;
};

bool enabled(Level level);
// `text` with its control characters escaped; when the result would be longer than `capacity`
// characters it is cut after a whole escape and ends in "...".
std::string escapeControls(std::string_view text, std::size_t capacity);

void write(Level level, const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

}  // namespace platform::log

#define ZV_LOG_AT(level, ...)                                                                         \
    do {                                                                                              \
        if (::platform::log::enabled(level))                                                          \
            ::platform::log::write(level, __FILE_NAME__, __LINE__, __PRETTY_FUNCTION__, __VA_ARGS__); \
    } while (0)

#define ZV_LOG_INFO(...) ZV_LOG_AT(::platform::log::Level::Info, __VA_ARGS__)
#define ZV_LOG_ERROR(...) ZV_LOG_AT(::platform::log::Level::Error, __VA_ARGS__)
