/*
 * Sets up the process logger. It finds the program directory, initialises log4cplus and refuses a
 * log path that exists but is not a regular file. It then attaches a rolling file appender that
 * flushes every line and creates the log directory. The logger's earlier appenders are removed
 * first, so a repeated call still leaves exactly one.
 */
#include "core/log_setup.h"

#include <log4cplus/fileappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>

#include <sys/stat.h>

#include <memory>

#include "platform/paths.h"
#include "platform/service.h"

namespace zvmg {

int initLog() {
    std::string dir = platform::programDirNoSlash();
    if (dir.empty()) return -1;
    log4cplus::initialize();
    platform::log::setLoggerName(kLoggerName);

    // The appender opens the file itself; a FIFO or device by that name would block or swallow the log.
    const std::string file = dir + "/log/ZvorMG.log";
    struct stat st {};
    // lstat, not stat: a symbolic link at that path is not followed but refused as well.
    if (lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        platform::reportToConsole(true, file + " is not a regular file; the gateway writes no log file");
        return -1;
    }
    log4cplus::SharedAppenderPtr appender(new log4cplus::RollingFileAppender(
        file, kLogFileSize, kLogBackups, /*immediateFlush=*/true, /*createDirs=*/true));
    appender->setName(kLoggerName);
    appender->setLayout(std::make_unique<log4cplus::PatternLayout>(kLogPattern));

    log4cplus::Logger logger = log4cplus::Logger::getInstance(kLoggerName);
    logger.removeAllAppenders();
    logger.setLogLevel(log4cplus::INFO_LOG_LEVEL);
    logger.addAppender(appender);
    return 0;
}

}  // namespace zvmg
