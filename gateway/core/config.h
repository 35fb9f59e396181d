#pragma once
// cfg.ini of the gateway: the program directory, the settings read once at start, and the writers
// that commands and the management platform use to change settings at run time.

#include <optional>
#include <string>

namespace zvmg {

// Program directory with and without its trailing "/". Set at start, before any other thread runs.
extern std::string g_appDir;
extern std::string g_appDirNoSlash;

// Longest text value kept in memory or written (the fields hold 127 characters).
inline constexpr std::size_t kMaxConfigText = 127;

std::string cfgIniPath();

// Reads every gateway setting into the process-wide values. 0 when read; -1 when the executable's
// path cannot be read; -2 when it has no directory. Missing keys take their defaults.
int getSignalServerUrl();

// Sets the program directory and rewrites the log-file line of "logcfg.properties" when present.
void fixLogConfigPath();

// Writers; a value with CR, LF or NUL, or longer than 127 characters, is refused with an ERROR line
// and nothing is written. 0 on success, -1 when refused or not written.
int writeOssConfig(const std::optional<std::string>& url, const std::optional<std::string>& key,
                   const std::optional<std::string>& secret, const std::optional<std::string>& bucketName,
                   const std::optional<std::string>& projectNo, int type,
                   const std::optional<std::string>& appId);
// writeOssConfig needs url, key, secret and bucket name (-1 when one is absent); an absent project
// number leaves the stored one, in the file and in memory.
int writeOssProjectNo(const std::optional<std::string>& projectNo);
int writeMgAddrIp(const std::optional<std::string>& address);
int setOssUploadParam(int enable, int interval, int days, int maxPicSize, int maxVideoSize);
// The same for the values given only: an absent one leaves its key as it is.
int setOssUploadParamKeys(std::optional<int> enable, std::optional<int> interval, std::optional<int> days,
                          std::optional<int> maxPicSize, std::optional<int> maxVideoSize);

// Process-wide values, safe to read from any thread.
int localConfigPort();
int localSignalPort();
int rtspType();
int mustTurn();
int recordSwitch();
void setRecordSwitch(int on);
int recordIntervalTime();           // as read
int effectiveRecordInterval();      // below 1 counts as 60
int sendMgInfoIntervalTime();       // as read
int effectiveSendMgInfoInterval();  // below 1 counts as 300
std::string bucketName();
std::string mgAddrIp();
std::string projectNo();
void setProjectNo(const std::string& projectNo);

// Back to the defaults of a missing cfg.ini (for tests).
void resetConfigForTest();

}  // namespace zvmg
