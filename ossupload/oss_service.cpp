/*
 * Runs the upload service process. ossMain handles the command line; for a run it sets up logging
 * and hands Start_Service the start and stop steps that the service body calls. start waits until
 * getOssServerInfo has read complete settings from cfg.ini into the g_ globals, then copies them
 * into OssSettings and starts the upload manager with the periods it read. stop ends the manager.
 * initLogConfig names the logger, so it runs before the first line is written.
 */
#include "oss_service.h"

#include <log4cplus/configurator.h>
#include <log4cplus/helpers/property.h>
#include <log4cplus/initializer.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "log_text.h"
#include "oss_manager.h"
#include "oss_settings.h"
#include "platform/ini.h"
#include "platform/log.h"
#include "platform/names.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"

namespace ossserver {

std::string g_pOssUrl;
std::string g_pOssKey;
std::string g_pOssSecret;
std::string g_pOssBucketName;
std::string g_pOssProjectNo;
// Any nonzero value enables uploads; only 0 makes start return without starting the manager.
int g_enable_oss_upload = 1;
// Seconds between video scans; g_pic_interval_time is milliseconds between picture scans. Both
// fall back to these defaults when cfg.ini gives 0 or less.
int g_interval_time = 30;
int g_pic_interval_time = 50;
std::string g_appDir;

platform::ServiceSpec ossServiceSpec() {
    return platform::ServiceSpec{
        .name = kServiceName,
        .description = "ZvorMG recording upload service",
        .lockName = kInstanceLockName,
        .killModeProcess = false,
    };
}

int ossMain(const std::vector<std::string>& args, const ServiceTimings& timings) {
    // Register and Unregister return without setting up the log; Nothing covers any other single
    // argument.
    switch (platform::serviceCommand(args)) {
        case platform::ServiceCommand::Register:
            registerService();
            return 0;
        case platform::ServiceCommand::Unregister:
            unregisterService();
            return 0;
        case platform::ServiceCommand::Nothing:
            return 0;
        case platform::ServiceCommand::Run:
            break;
    }
    initLogConfig();
    ZV_LOG_INFO("start OssServer service.");
    platform::ServiceControl control;
    control.startSignalThread();
    int rc = Start_Service(control, timings);
    control.stopSignalThread();
    // A program that cannot run must say so to systemd; another instance running is no failure.
    return rc < 0 ? 1 : 0;
}

void registerService() {
    std::string exe = platform::executablePath();
    if (!exe.empty()) platform::registerUnit(ossServiceSpec(), exe, /*startNow=*/true);
}

void unregisterService(const platform::UnregisterTimings& timings) {
    platform::UnregisterResult r = platform::unregisterUnit(kServiceName, timings);
    // The result is printed only when the unit could be opened, and the line printed depends on
    // whether it was deleted.
    if (r.opened) {
        std::fputs(r.deleted ? "撤销服务成功\n" : "撤销服务失败\n", stdout);
        std::fflush(stdout);
    }
    // Only a process running this installation's own file is ended, never a program of the same name
    // elsewhere.
    const std::string dir = platform::programDir();
    if (!r.stopAccepted && !dir.empty())
        platform::killProcessesByFile(dir + platform::kUploadServiceImageName);
}

int Start_Service(platform::ServiceControl& control, const ServiceTimings& timings) {
    // The two lambdas are the body's start and stop steps; statePoll is how often the body checks
    // for a stop request.
    int rc = platform::runServiceBody(
        ossServiceSpec(), control, [&] { start(control, timings); }, [] { stop(); }, timings.statePoll);
    if (rc == 0) ZV_LOG_INFO("OssServer Stoped.");
    return rc;
}

void start(platform::ServiceControl& control, const ServiceTimings& timings) {
    // The gateway writes the settings when it is configured; until then look again once a period. A stop
    // request ends the wait at once.
    while (getOssServerInfo() != 0) {
        // waitForStop returns true when a stop came during the wait, and start then returns with
        // the manager never started. With the default settingsRetry the settings are read again
        // once a minute.
        if (control.waitForStop(timings.settingsRetry)) return;
    }
    if (g_enable_oss_upload == 0) {
        ZV_LOG_INFO("g_enable_oss_upload == 0 \n");
        return;
    }
    // g_appDir, set by the successful read above, is stored as the base path.
    OssSettings::getInstance().SetOssInfo(g_pOssUrl, g_pOssKey, g_pOssSecret, g_pOssBucketName, g_appDir);
    oss::OSSManager& manager = oss::OSSManager::getInstance();
    // The setters take seconds for video and milliseconds for pictures, the same units cfg.ini
    // uses.
    manager.setVideoInterval(g_interval_time);
    manager.setPicInterval(g_pic_interval_time);
    manager.Start();
    ZV_LOG_INFO("OssServer service Started.");
}

void stop() {
    oss::OSSManager::getInstance().Stop();
    ZV_LOG_INFO("OssServer servicer Exited. \n");
}

int getOssServerInfo() {
    std::string dir = platform::programDir();
    // -2 leaves every setting as it was; start keeps retrying because it treats any nonzero result
    // as incomplete.
    if (dir.empty()) return -2;
    g_appDir = dir;
    const std::string cfg = dir + kConfigFile;

    struct Required {
        const char* key;
        std::string* value;
        const char* nullLine;
    };
    const Required required[] = {
        {"oss_url", &g_pOssUrl, "Oss Server Url Is Null.\n"},
        {"oss_key", &g_pOssKey, "Oss Server Key Is Null.\n"},
        {"oss_secret", &g_pOssSecret, "Oss Server Secret Is Null.\n"},
        {"oss_bucket_name", &g_pOssBucketName, "Oss bucket name Is Null.\n"},
        {"oss_project_no", &g_pOssProjectNo, "Oss project no Is Null.\n"},
    };
    // Settings are read in this order, and the first one that is empty or too long ends the read
    // with -1, so the ones after it keep their earlier values. An oss_key of 128 characters is
    // cleared and refused; one of 127 is kept.
    for (const Required& r : required) {
        *r.value = platform::ini::getString(cfg, "oss_info", r.key);
        if (r.value->empty()) {
            ZV_LOG_ERROR("%s", r.nullLine);
            return -1;
        }
        if (r.value->size() > kMaxSettingLength) {
            ZV_LOG_ERROR("oss_info %s is longer than %zu characters; refused", r.key, kMaxSettingLength);
            r.value->clear();
            return -1;
        }
    }
    // The optional settings are read only after every required one has passed. getInt gives the
    // default when a key is missing or outside the 32-bit range.
    g_enable_oss_upload = platform::ini::getInt(cfg, "file_path_info", "enable_oss_upload", 1);
    g_interval_time = platform::ini::getInt(cfg, "file_path_info", "interval_time", 30);
    if (g_interval_time <= 0) g_interval_time = 30;
    g_pic_interval_time = platform::ini::getInt(cfg, "file_path_info", "pic_interval_time", 50);
    if (g_pic_interval_time <= 0) g_pic_interval_time = 50;

    // The secret is never logged.
    ZV_LOG_INFO(
        "Parse Config File. oss_url = %s, oss_key = %s, oss_bucket_name = %s, oss_project_no = %s, "
        "enable_oss_upload = %d, interval_time = %d, pic_interval_time = %d",
        oss::printable(g_pOssUrl).c_str(), oss::printable(g_pOssKey).c_str(),
        oss::printable(g_pOssBucketName).c_str(), oss::printable(g_pOssProjectNo).c_str(),
        g_enable_oss_upload, g_interval_time, g_pic_interval_time);
    return 0;
}

namespace {

// The line of the log file, rewritten at every start.
constexpr const char* kLogFileKey = "log4cplus.appender.OssFile.File";

std::string logFilePath(const std::string& programDir) {
    return programDir + "log/ZvmgOssServer.log";
}

}  // namespace

// The file line is built from the programDir given here. Additivity false keeps these lines out of
// the root logger's appenders, and CreateDirs lets the appender make log/ when it is missing.
std::string defaultLogProperties(const std::string& programDir) {
    std::ostringstream p;
    p << "# Log set-up of the upload service (log4cplus properties). Written with these defaults when "
         "missing.\n"
      << "log4cplus.logger." << kLoggerName << "=INFO, OssFile\n"
      << "log4cplus.additivity." << kLoggerName << "=false\n"
      << "log4cplus.appender.OssFile=log4cplus::RollingFileAppender\n"
      << kLogFileKey << "=" << logFilePath(programDir) << "\n"
      << "log4cplus.appender.OssFile.MaxFileSize=10485760\n"
      << "log4cplus.appender.OssFile.MaxBackupIndex=10\n"
      << "log4cplus.appender.OssFile.ImmediateFlush=true\n"
      << "log4cplus.appender.OssFile.CreateDirs=true\n"
      << "log4cplus.appender.OssFile.layout=log4cplus::PatternLayout\n"
      << "log4cplus.appender.OssFile.layout.ConversionPattern=%D{%Y-%m-%d %H:%M:%S:%q} %-5p {%l} [%c]  %m "
         "%n\n";
    return p.str();
}

int initLogConfig() {
    std::string dir = platform::programDir();
    if (dir.empty()) return -1;
    log4cplus::initialize();
    platform::log::setLoggerName(kLoggerName);
    const std::string path = dir + kLogConfigFile;

    // Only the log file's own line names this start's folder, so a program folder moved or copied elsewhere
    // logs into its own log/, never into the folder of an earlier start; the operator's other lines (a
    // time-based appender's FilenamePattern among them) stay as they are.
    platform::PropertyLines lines =
        platform::setPropertyLines(path, kLogFileKey, logFilePath(dir), platform::KeyMatch::Exact);
    int writeError = lines.writeError;
    // Missing: the defaults are written with mode 0644 and then used. NotRegular or Failed: the
    // defaults are used but nothing is written, so whatever is at that path is left alone. Read:
    // the file's text with its file line replaced is used.
    if (lines.read == platform::FileRead::Missing) {
        lines.text = defaultLogProperties(dir);
        // errno is taken right after the failed write, before later calls can change it, and is
        // later given to strerror.
        if (platform::writeFileAtomically(path, lines.text, 0644) != 0) writeError = errno;
    } else if (lines.read != platform::FileRead::Read) {
        lines.text = defaultLogProperties(dir);
    }
    std::istringstream in(lines.text);
    log4cplus::helpers::Properties props(in);
    log4cplus::PropertyConfigurator(props).configure();
    // These read errors are logged only after configure, so they reach the appender that was just
    // set up.
    if (lines.read == platform::FileRead::NotRegular)
        ZV_LOG_ERROR("%s is not a regular file; the default log set-up is used", path.c_str());
    else if (lines.read == platform::FileRead::Failed)
        ZV_LOG_ERROR("%s cannot be read; the default log set-up is used", path.c_str());
    // writeError comes either from rewriting the file line of an existing file or from writing the
    // defaults to a missing one; in both cases the start still returns 0.
    if (writeError != 0) {
        // Standard error too: the lines above it went nowhere, and the settings may log nowhere either.
        const std::string line =
            path + " cannot be written (" + std::strerror(writeError) + "); this start " +
            (lines.read == platform::FileRead::Missing
                 ? "uses the default log set-up"
                 : "logs as its settings say with " + std::string(kLogFileKey) + "=" + logFilePath(dir));
        ZV_LOG_ERROR("%s", line.c_str());
        platform::reportToConsole(true, line);
    }
    return 0;
}

}  // namespace ossserver
