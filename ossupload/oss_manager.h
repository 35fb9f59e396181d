#pragma once
// The upload manager: owns the object-storage client and two periodic scans. The video scan uploads
// every finished ".mp4" below <base>/video, the picture scan every ".jpeg" below <base>/pic; each file
// is stored under its path below that folder ("/" separated), deleted once the store has confirmed it,
// and the folders it emptied are removed (never the root folder itself). Each file is opened, sent and
// removed relative to the folder descriptor the walk holds, so a link swapped in on the way is never
// followed. The two walks send at the same time, each on its own connection.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "osssdk/oss_client.h"
#include "periodic_timer.h"
#include "platform/sync/log_throttle.h"
#include "platform/sync/mutex.h"
#include "platform/time.h"

namespace oss {

struct OssManagerOptions {
    // A file changed more recently than this is left for a later scan (the recorder may still write it).
    std::chrono::milliseconds minFileAge{2000};
    // A file whose upload failed waits base x 2^(failures-1), at most max, before it is tried again.
    std::chrono::milliseconds fileBackoffBase{1000};
    std::chrono::milliseconds fileBackoffMax{300000};
    // Credentials, an upload or the bucket check refused: one line of each per interval.
    std::chrono::milliseconds authErrorLogInterval{60000};
    // Everything but the connect time-out, which Start sets to 5000 ms.
    osssdk::ClientConfiguration client;
};

// The outcome of one walk, for the caller's log and the tests.
struct ScanResult {
    int uploaded = 0;
    int failed = 0;
    int kept = 0;  // uploaded but changed since, so not deleted
    bool authFailure = false;
};

class OSSManager {
  public:
    static OSSManager& getInstance();
    explicit OSSManager(OssManagerOptions options = {});
    virtual ~OSSManager();
    OSSManager(const OSSManager&) = delete;
    OSSManager& operator=(const OSSManager&) = delete;

    // 0 when the scans run or a setting is missing (then nothing runs); -1 when the client could not
    // be set up.
    int Start();
    int Stop();

    void SetOssInfo(const std::string& keyId, const std::string& secret, const std::string& url,
                    const std::string& bucket);
    // Makes the client. 0; -1 when endpoint, key, secret or bucket is missing or the client cannot be
    // made. The bucket is checked (and created when missing) before the first upload, on the walk's
    // thread, where a stop ends the check at once.
    int InitOptions(const osssdk::ClientConfiguration& conf);
    // 0 when the store holds the file's bytes under `key`; -1 otherwise.
    int UploadFile(const std::string& localPath, const std::string& key);

    // The timer tasks: one walk of <base>/video or <base>/pic.
    void UpLoadVideoThrdProc();
    void UpLoadImageThrdProc();
    void BroseAllFiles(std::string folder, std::string keyPrefix);
    void BroseImageAllFiles(std::string folder, std::string keyPrefix);

    // Video period in seconds, picture period in milliseconds (at least 50).
    void setVideoInterval(int seconds) { m_nVideoInterval = seconds; }
    void setPicInterval(int milliseconds) { m_nPicInterval = milliseconds; }
    std::int64_t videoPeriodMs() const;
    std::int64_t picPeriodMs() const;
    bool running() const;

    // The last walk of each family.
    ScanResult lastVideoScan() const;
    ScanResult lastPicScan() const;

  private:
    struct Backoff {
        int failures = 0;
        platform::SteadyClock::time_point next{};
    };
    struct Family {
        const char* folder;
        const char* extension;
        std::map<std::string, Backoff> backoff;  // by path; touched only by this family's walk
    };
    struct WalkState {
        Family& family;
        ScanResult result;
        bool abort = false;
    };

    void scan(Family& family);
    void walkRoot(Family& family, const std::string& root, const std::string& keyPrefix);
    // True when a file was deleted in `folder` or below it.
    bool walk(WalkState& st, int dirFd, const std::string& folder, const std::string& keyPrefix);
    void uploadOne(WalkState& st, int dirFd, const std::string& folder, const std::string& name,
                   const std::string& keyPrefix, bool& deleted);
    // Sends `fd` (or, when it is -1, the file at `localPath`). 0 stored; -1 failed; -2 not tried because
    // the bucket could not be made ready (the store is unreachable or the creation failed).
    int putFile(int fd, const std::string& localPath, const std::string& key, osssdk::FileIdentity* sent,
                osssdk::OssError* error);
    // True when an upload may go ahead: the bucket exists, was created, or its check was refused (the
    // check only decides whether to create it; a key allowed to write objects may not read it).
    bool ensureBucket(osssdk::OssClient& client, osssdk::OssError* error) EXCLUDES(m_bucketMutex);
    bool checkBucket(osssdk::OssClient& client, osssdk::OssError* error) REQUIRES(m_bucketMutex);
    std::shared_ptr<osssdk::OssClient> client() const EXCLUDES(m_clientMutex);
    bool stopping() const { return m_stopping.load(); }
    void logRefusal(const osssdk::OssError& e, const std::string& key);

    OssManagerOptions m_options;
    std::string m_szOssUrl, m_szOssKey, m_szOssSecret, m_szBucketName;
    std::string m_szBasePath;
    mutable platform::Mutex m_clientMutex;  // the pointer only; requests run without it
    std::shared_ptr<osssdk::OssClient> m_pOssClient GUARDED_BY(m_clientMutex);
    // Held only by the walk that checks the bucket; the other walk does not wait for it.
    platform::Mutex m_bucketMutex;
    std::atomic<bool> m_bucketReady{false};
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_nVideoInterval{0};
    std::atomic<int> m_nPicInterval{0};
    std::unique_ptr<PeriodicTimer> m_pVideoTimer;
    std::unique_ptr<PeriodicTimer> m_pPicTimer;
    Family m_video{"video", ".mp4", {}};
    Family m_pic{"pic", ".jpeg", {}};
    mutable platform::Mutex m_resultMutex;
    ScanResult m_lastVideo GUARDED_BY(m_resultMutex);
    ScanResult m_lastPic GUARDED_BY(m_resultMutex);
    platform::LogThrottle m_authLog;
    platform::LogThrottle m_checkLog;
};

}  // namespace oss

// The object-storage client's log sink: its lines go to the standard output.
void ossSdkLogCallback(osssdk::LogLevel level, const std::string& text);
