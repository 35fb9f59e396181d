/*
 * Holds the gateway's settings from cfg.ini in one process-wide Settings object and lets other
 * code read and change them. getSignalServerUrl first sets the program directory and then reads
 * each key once into that object. Numbers go into atomics, and the three texts are stored together
 * under textMutex, so each getter returns a whole string. The writers check every text value first
 * and then write key by key into cfg.ini. Only writeOssConfig and setOssUploadParamKeys also
 * change in-memory values; the other writers change only the file.
 */
#include "core/config.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <fstream>

#include "platform/ini.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/sync/mutex.h"

namespace zvmg {

std::string g_appDir;
std::string g_appDirNoSlash;

namespace {

constexpr const char* kSecLocalConfig = "local_config_port";
constexpr const char* kSecLocalSignal = "local_signal_port";
constexpr const char* kSecRtsp = "rtsp_client_type";
constexpr const char* kSecRsa = "rsa_encrypt";
constexpr const char* kSecFile = "file_path_info";
constexpr const char* kSecOss = "oss_info";

// The initial values are what a missing cfg.ini leaves, and resetConfigForTest restores them.
// Numbers are atomics, so their getters take no lock.
struct Settings {
    std::atomic<int> localConfigPort{0};
    std::atomic<int> localSignalPort{0};
    std::atomic<int> rtspType{0};
    std::atomic<int> mustTurn{0};
    std::atomic<int> recordSwitch{1};
    std::atomic<int> recordInterval{60};
    std::atomic<int> reportInterval{300};
    // Texts replaced at run time are read by other threads; one mutex keeps every read whole.
    platform::Mutex textMutex;
    std::string bucketName;
    std::string mgAddrIp;
    std::string projectNo;
};

// A local static is initialized exactly once, even when several threads make the first call.
// Values read as the defaults until getSignalServerUrl fills them.
Settings& settings() {
    static Settings s;
    return s;
}

// The longest interval in seconds whose milliseconds still fit a 32-bit int.
constexpr long long kMaxIntervalSeconds = INT32_MAX / 1000;

// A number outside its key's range takes the key's default (0: no listener), with an ERROR line
// naming the key (written by the INI layer).
int readPort(const std::string& ini, const char* section, const char* key, const char* what) {
    // A key set explicitly to 0 logs the same INFO line as a missing key, since both leave 0.
    int port = platform::ini::getInt(ini, section, key, 0, 0, 65535);
    if (port == 0) ZV_LOG_INFO("%s UDP port not found in cfg.ini", what);
    return port;
}

std::string readText(const std::string& ini, const char* section, const char* key) {
    std::string v = platform::ini::getString(ini, section, key, "");
    // An over-long value is dropped whole rather than cut, so a caller gets either the full text
    // or empty.
    if (v.size() > kMaxConfigText) {
        ZV_LOG_ERROR("cfg.ini [%s] %s is longer than %zu characters; ignored", section, key, kMaxConfigText);
        return {};
    }
    return v;
}

bool acceptable(const std::optional<std::string>& v, const char* key) {
    // An absent value passes here; callers that need it test for presence themselves before this
    // check.
    if (!v) return true;
    if (v->size() > kMaxConfigText) {
        ZV_LOG_ERROR("refused to write %s: longer than %zu characters", key, kMaxConfigText);
        return false;
    }
    // The explicit length of 3 makes the NUL part of the set; a plain "\r\n\0" literal would end
    // at the NUL.
    if (v->find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        ZV_LOG_ERROR("refused to write %s: it holds a line break or NUL", key);
        return false;
    }
    return true;
}

int write(const char* section, const char* key, const std::string& value) {
    // Any result other than kWritten becomes -1, so callers can OR results together. Since 0 | -1
    // is -1, one failed key fails the whole call, while later keys are still written.
    return platform::ini::writeString(cfgIniPath(), section, key, value) == platform::ini::kWritten ? 0 : -1;
}

bool setProgramDirectory() {
    std::string dir = platform::programDir();
    // When the directory is unknown, g_appDir and g_appDirNoSlash keep whatever they held before.
    if (dir.empty()) return false;
    g_appDir = dir;
    g_appDirNoSlash = platform::programDirNoSlash();
    return true;
}

}  // namespace

// g_appDir keeps its trailing "/", so plain concatenation gives "<dir>/cfg.ini". While it is still
// empty, the result is the relative name "cfg.ini".
std::string cfgIniPath() {
    return g_appDir + "cfg.ini";
}

int getSignalServerUrl() {
    // Returns -1 only when both the executable path and the directory are unknown; a directory
    // missing on its own becomes -2 at the next step.
    if (platform::executablePath().empty() && platform::programDir().empty()) return -1;
    if (!setProgramDirectory()) return -2;
    const std::string ini = cfgIniPath();
    Settings& s = settings();
    // The text read here is discarded. The call only detects a non-regular path so that it can be
    // logged once before the keys are read one by one.
    if (std::string text; platform::readRegularFile(ini, text) == platform::FileRead::NotRegular)
        ZV_LOG_ERROR("%s is not a regular file; it is not read and every setting takes its default",
                     ini.c_str());

    s.localConfigPort = readPort(ini, kSecLocalConfig, "local_config_port_udp", "local configuration");
    s.localSignalPort = readPort(ini, kSecLocalSignal, "local_signal_port_udp", "local signalling");
    // No range is given for rtsp_type, so any int read is kept.
    s.rtspType = platform::ini::getInt(ini, kSecRtsp, "rtsp_type", 0);
    // must_turn and enable_record are limited to 0 or 1.
    s.mustTurn = platform::ini::getInt(ini, kSecRsa, "must_turn", 0, 0, 1);
    s.recordSwitch = platform::ini::getInt(ini, kSecFile, "enable_record", 1, 0, 1);
    ZV_LOG_INFO("enable_record = %d", s.recordSwitch.load());
    // Values below 1 are kept as read and count as the default where they are used.
    s.recordInterval =
        platform::ini::getInt(ini, kSecFile, "record_interval_time", 60, INT32_MIN, kMaxIntervalSeconds);
    ZV_LOG_INFO("record_interval_time = %d", s.recordInterval.load());
    // The upper bound is 2147483647 / 1000 = 2147483 seconds, and 2147483 * 1000 = 2147483000
    // still fits an int.
    s.reportInterval =
        platform::ini::getInt(ini, kSecFile, "sendMGInfo_interval_time", 300, INT32_MIN, kMaxIntervalSeconds);
    ZV_LOG_INFO("sendMGInfo_interval_time = %d", s.reportInterval.load());

    // All three texts are read before the lock is taken, so file access never holds textMutex;
    // they are then stored within one lock hold.
    std::string bucket = readText(ini, kSecOss, "oss_bucket_name");
    if (bucket.empty()) ZV_LOG_INFO("object storage address is not configured");
    std::string mgAddr = readText(ini, kSecFile, "mgAddrIP");
    if (mgAddr.empty()) ZV_LOG_INFO("media gateway address is not configured");
    std::string project = readText(ini, kSecOss, "oss_project_no");
    if (project.empty()) ZV_LOG_INFO("project number is not configured");
    {
        platform::MutexLock lock(s.textMutex);
        s.bucketName = bucket;
        s.mgAddrIp = mgAddr;
        s.projectNo = project;
    }
    // Logs the local copies of bucket and project, so no lock is needed here.
    ZV_LOG_INFO("local config port = %d, local signal port = %d, bucket = %s, project = %s",
                s.localConfigPort.load(), s.localSignalPort.load(), bucket.c_str(), project.c_str());
    return 0;
}

void fixLogConfigPath() {
    // Returns without touching logcfg.properties when the program directory is unknown.
    if (!setProgramDirectory()) return;
    const std::string path = g_appDir + "logcfg.properties";
    // Every line that begins with the key names our log file afterwards; every other line is kept.
    if (platform::setPropertyLines(path, "log4cplus.appender.MediaFileLogger.File",
                                   g_appDir + "log/ZvorMg.log", platform::KeyMatch::Prefix)
            .read == platform::FileRead::NotRegular)
        ZV_LOG_ERROR("%s is not a regular file; it is left as it is", path.c_str());
}

int writeOssConfig(const std::optional<std::string>& url, const std::optional<std::string>& key,
                   const std::optional<std::string>& secret, const std::optional<std::string>& bucketName,
                   const std::optional<std::string>& projectNo, int type,
                   const std::optional<std::string>& appId) {
    // These four values are required. projectNo and appId may be absent, and a type of 0 or less
    // leaves oss_type unwritten.
    if (!url || !key || !secret || !bucketName) return -1;
    // Every value is checked before any write, so one refused value leaves cfg.ini untouched.
    if (!acceptable(url, "oss_url") || !acceptable(key, "oss_key") || !acceptable(secret, "oss_secret") ||
        !acceptable(bucketName, "oss_bucket_name") || !acceptable(projectNo, "oss_project_no") ||
        !acceptable(appId, "oss_app_id"))
        return -1;
    int rc = 0;
    rc |= write(kSecOss, "oss_url", *url);
    rc |= write(kSecOss, "oss_key", *key);
    rc |= write(kSecOss, "oss_secret", *secret);
    rc |= write(kSecOss, "oss_bucket_name", *bucketName);
    if (projectNo) rc |= write(kSecOss, "oss_project_no", *projectNo);
    if (type > 0) rc |= write(kSecOss, "oss_type", std::to_string(type));
    // An empty app id is treated like an absent one.
    if (appId && !appId->empty()) rc |= write(kSecOss, "oss_app_id", *appId);
    // Only the bucket name and project number have in-memory copies. The url, key, secret, type
    // and app id go only to cfg.ini.
    Settings& s = settings();
    {
        platform::MutexLock lock(s.textMutex);
        s.bucketName = *bucketName;
        if (projectNo) s.projectNo = *projectNo;
    }
    return rc == 0 ? 0 : -1;
}

int writeOssProjectNo(const std::optional<std::string>& projectNo) {
    // Changes only cfg.ini; the in-memory project number is set separately through setProjectNo.
    if (!projectNo || !acceptable(projectNo, "oss_project_no")) return -1;
    return write(kSecOss, "oss_project_no", *projectNo);
}

int writeMgAddrIp(const std::optional<std::string>& address) {
    // Changes only cfg.ini; mgAddrIp() keeps the value last read by getSignalServerUrl.
    if (!address || !acceptable(address, "mgAddrIP")) return -1;
    return write(kSecFile, "mgAddrIP", *address);
}

int setOssUploadParam(int enable, int interval, int days, int maxPicSize, int maxVideoSize) {
    // Every argument is passed as present, so all five keys are written.
    return setOssUploadParamKeys(enable, interval, days, maxPicSize, maxVideoSize);
}

int setOssUploadParamKeys(std::optional<int> enable, std::optional<int> interval, std::optional<int> days,
                          std::optional<int> maxPicSize, std::optional<int> maxVideoSize) {
    int rc = 0;
    if (enable) {
        // The switch changes in memory before the file writes and keeps its new value whatever
        // they return. The one value is written to both enable_oss_upload and enable_record.
        settings().recordSwitch = *enable;
        ZV_LOG_INFO("recording setting changed: enable_record = %d", *enable);
        rc |= write(kSecFile, "enable_oss_upload", std::to_string(*enable));
        rc |= write(kSecFile, "enable_record", std::to_string(*enable));
    }
    // These four values go only to cfg.ini; nothing in memory holds them.
    if (interval) rc |= write(kSecFile, "interval_time", std::to_string(*interval));
    if (days) rc |= write(kSecFile, "local_save_day", std::to_string(*days));
    if (maxPicSize) rc |= write(kSecFile, "max_pic_files_size", std::to_string(*maxPicSize));
    if (maxVideoSize) rc |= write(kSecFile, "max_video_files_size", std::to_string(*maxVideoSize));
    return rc == 0 ? 0 : -1;
}

int localConfigPort() {
    return settings().localConfigPort;
}
int localSignalPort() {
    return settings().localSignalPort;
}
int rtspType() {
    return settings().rtspType;
}
int mustTurn() {
    return settings().mustTurn;
}
int recordSwitch() {
    return settings().recordSwitch;
}
void setRecordSwitch(int on) {
    settings().recordSwitch = on;
}
int recordIntervalTime() {
    return settings().recordInterval;
}
int effectiveRecordInterval() {
    int v = settings().recordInterval;
    // Example: a stored 0 or -5 gives 60, while 45 gives 45.
    return v < 1 ? 60 : v;
}
int sendMgInfoIntervalTime() {
    return settings().reportInterval;
}
int effectiveSendMgInfoInterval() {
    int v = settings().reportInterval;
    // Example: a stored 0 gives 300, while 120 gives 120.
    return v < 1 ? 300 : v;
}

std::string bucketName() {
    // Returns a copy made under the lock, so the caller keeps a whole string after the lock is
    // released.
    platform::MutexLock lock(settings().textMutex);
    return settings().bucketName;
}
std::string mgAddrIp() {
    platform::MutexLock lock(settings().textMutex);
    return settings().mgAddrIp;
}
std::string projectNo() {
    platform::MutexLock lock(settings().textMutex);
    return settings().projectNo;
}
void setProjectNo(const std::string& projectNo) {
    platform::MutexLock lock(settings().textMutex);
    settings().projectNo = projectNo;
}

void resetConfigForTest() {
    // Restores the initializers of Settings: numbers are reset before the lock is taken, texts
    // under it.
    Settings& s = settings();
    s.localConfigPort = 0;
    s.localSignalPort = 0;
    s.rtspType = 0;
    s.mustTurn = 0;
    s.recordSwitch = 1;
    s.recordInterval = 60;
    s.reportInterval = 300;
    platform::MutexLock lock(s.textMutex);
    s.bucketName.clear();
    s.mgAddrIp.clear();
    s.projectNo.clear();
}

}  // namespace zvmg
