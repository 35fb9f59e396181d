#pragma once
// The upload service's process frame: command line, service registration and removal, the service
// body with its single-instance lock, start (waits for complete object-storage settings in cfg.ini)
// and stop, and the log set-up from "osslogcfg.properties".

#include <chrono>
#include <string>
#include <vector>

#include "platform/names.h"
#include "platform/service.h"

namespace ossserver {

inline constexpr const char* kServiceName = platform::kUploadServiceImageName;
inline constexpr const char* kInstanceLockName = "ZvmgOssServerProcMutex";
inline constexpr const char* kLoggerName = "ZvMGDaemonLog";
inline constexpr const char* kLogConfigFile = "osslogcfg.properties";
inline constexpr const char* kConfigFile = "cfg.ini";
// Longest value of a setting (the settings were once kept in 128-byte buffers); longer ones are refused.
inline constexpr std::size_t kMaxSettingLength = 127;

struct ServiceTimings {
    std::chrono::milliseconds settingsRetry{60000};  // wait after incomplete settings
    std::chrono::milliseconds statePoll{1000};       // the service body's check for a stop request
};

// Settings read by getOssServerInfo (written only by it, on the service thread).
extern std::string g_pOssUrl;
extern std::string g_pOssKey;
extern std::string g_pOssSecret;
extern std::string g_pOssBucketName;
extern std::string g_pOssProjectNo;
extern int g_enable_oss_upload;
extern int g_interval_time;
extern int g_pic_interval_time;
extern std::string g_appDir;

platform::ServiceSpec ossServiceSpec();

// The program's entry: "/register" or "/unregister" (any case, "/" or "-") as the only argument; any
// other single argument does nothing; otherwise the service runs. 1 when the service cannot run (its
// lock cannot be used), else 0 (also when another instance holds the lock).
int ossMain(const std::vector<std::string>& args, const ServiceTimings& timings = {});

void registerService();
void unregisterService(const platform::UnregisterTimings& timings = {});

// The service body: 0, 1 when another instance holds the lock, -1 when the lock cannot be used.
int Start_Service(platform::ServiceControl& control, const ServiceTimings& timings = {});
void start(platform::ServiceControl& control, const ServiceTimings& timings = {});
void stop();

// 0 when every required setting was read; -1 when one is empty or too long; -2 when the program
// directory cannot be found.
int getOssServerInfo();
// 0; -1 when the program directory cannot be found. Writes "osslogcfg.properties" with defaults when
// it is missing, else points its log file line at this program directory's log/ (a moved folder logs
// into its own) and keeps every other line.
int initLogConfig();
// The properties written when the file is missing: INFO and ERROR lines of the service's logger into
// <program dir>/log/ZvmgOssServer.log, rolling at 10 MiB with 10 backups.
std::string defaultLogProperties(const std::string& programDir);

}  // namespace ossserver
