#include "core/log_setup.h"

#include <log4cplus/fileappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>

#include <memory>

#include "platform/paths.h"

namespace zvmg {

int initLog() {
    std::string dir = platform::programDirNoSlash();
    if (dir.empty()) return -1;
    log4cplus::initialize();
    platform::log::setLoggerName(kLoggerName);

    log4cplus::SharedAppenderPtr appender(new log4cplus::RollingFileAppender(
        dir + "/log/ZvorMG.log", kLogFileSize, kLogBackups, /*immediateFlush=*/true, /*createDirs=*/true));
    appender->setName(kLoggerName);
    appender->setLayout(std::make_unique<log4cplus::PatternLayout>(kLogPattern));

    log4cplus::Logger logger = log4cplus::Logger::getInstance(kLoggerName);
    logger.removeAllAppenders();
    logger.setLogLevel(log4cplus::INFO_LOG_LEVEL);
    logger.addAppender(appender);
    return 0;
}

}  // namespace zvmg
