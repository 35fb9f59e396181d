#pragma once
// The gateway's log file: logger "ZvorMG" at INFO, rolling <program dir>/log/ZvorMG.log.

#include "platform/log.h"
#include "platform/text.h"
#include "platform/time.h"

namespace zvmg {

inline constexpr const char* kLoggerName = "ZvorMG";
inline constexpr const char* kLogPattern = "%D{%Y-%m-%d %H:%M:%S:%q} %-5p {%l} [%c]  %m %n";
inline constexpr long kLogFileSize = 10485760;
inline constexpr int kLogBackups = 10;

// 0 after set-up; -1 when the program directory cannot be read or the log file is not a regular file
// (nothing is set up then; the latter is reported on stderr).
int initLog();

using platform::ansiToWide;
using platform::getCurrentThreadId;
using platform::selectSleep;
using platform::wideToAnsi;

}  // namespace zvmg
