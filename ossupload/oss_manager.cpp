/*
 * Uploads finished recording and snapshot files to an object-storage bucket and deletes each local
 * copy once the store has accepted it. Start reads OssSettings, builds the client through
 * InitOptions and starts two PeriodicTimers that call scan for the video and picture Family. Each
 * scan walks its folder under the base path in name order and calls uploadOne for each matching
 * file. uploadOne opens the file relative to its folder, sends it through putFile and removes it
 * only if it is still the same file. The client shared_ptr is guarded by m_clientMutex,
 * m_bucketReady records a checked bucket, and failed files wait out a per-family backoff. Stop
 * sets m_stopping and aborts the client before expiring the timers.
 */
#include "oss_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "log_text.h"
#include "oss_settings.h"
#include "platform/log.h"

namespace oss {
namespace {

// Floor for the picture scan period, which is in milliseconds.
constexpr std::int64_t kMinPicPeriodMs = 50;
// Past this many entries, the backoff map is emptied at the next walk, dropping all pending
// delays.
constexpr std::size_t kMaxBackoffEntries = 10000;

// Device, inode, size and modification time in nanoseconds. These are compared with the identity
// putFile reports, to tell whether the file on disk is the one that was sent.
osssdk::FileIdentity identityOf(const struct stat& st) {
    return osssdk::FileIdentity{
        st.st_dev, st.st_ino, st.st_size,
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Wall-clock age taken from the modification time; it is negative when mtime lies in the future.
// For example, mtime 10.9 s and now 12.1 s give 2000 - 800 = 1200 ms.
std::chrono::milliseconds ageOf(const struct stat& st) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::int64_t ms = (static_cast<std::int64_t>(now.tv_sec) - st.st_mtim.tv_sec) * 1000 +
                      (now.tv_nsec - st.st_mtim.tv_nsec) / 1000000;
    return std::chrono::milliseconds(ms);
}

}  // namespace

// A function-local static, built on the first call.
OSSManager& OSSManager::getInstance() {
    static OSSManager instance;
    return instance;
}

// The log level and callback are set only if initializeSdk succeeded; SDK messages then go through
// ossSdkLogCallback.
OSSManager::OSSManager(OssManagerOptions options)
    : m_options(std::move(options)),
      m_authLog(m_options.authErrorLogInterval),
      m_checkLog(m_options.authErrorLogInterval) {
    osssdk::initializeSdk();
    if (osssdk::isSdkInitialized()) {
        osssdk::setLogLevel(osssdk::LogLevel::Debug);
        osssdk::setLogCallback(&ossSdkLogCallback);
    }
}

// Stops the timers before the members are destroyed, since the timer callbacks use this.
OSSManager::~OSSManager() {
    Stop();
}

// The video interval is in seconds and becomes 30 when below 1; for example, 5 gives 5000 ms.
std::int64_t OSSManager::videoPeriodMs() const {
    int s = m_nVideoInterval.load();
    return static_cast<std::int64_t>(s < 1 ? 30 : s) * 1000;
}

std::int64_t OSSManager::picPeriodMs() const {
    return std::max<std::int64_t>(m_nPicInterval.load(), kMinPicPeriodMs);
}

// Reports the video timer only; the picture timer is not consulted.
bool OSSManager::running() const {
    return m_pVideoTimer && !m_pVideoTimer->expired();
}

// Returns 0 without starting any timer when a setting is empty, -1 when the client or the bucket
// name is rejected, and 0 once both timers run. m_stopping is cleared before the timers start, so
// the first scans are not cut short.
int OSSManager::Start() {
    OssSettings& s = OssSettings::getInstance();
    std::string url = s.GetOssUrl(), key = s.GetOssKey(), secret = s.GetOssSecret(),
                bucket = s.GetBucketName();
    m_szBasePath = s.GetBasePath();
    // Intervals below 1 fall back to 30 s for video and 50 ms for pictures before any period is
    // computed.
    if (m_nVideoInterval < 1) m_nVideoInterval = 30;
    if (m_nPicInterval < 1) m_nPicInterval = 50;
    if (url.empty() || key.empty() || secret.empty() || bucket.empty() || m_szBasePath.empty()) return 0;
    SetOssInfo(key, secret, url, bucket);

    osssdk::ClientConfiguration conf = m_options.client;
    conf.connectTimeout = std::chrono::milliseconds(5000);
    if (InitOptions(conf) != 0) {
        ZV_LOG_INFO("%s:%d, InitOptions fail,", "oss::OSSManager::Start", 124);
        return -1;
    }
    m_stopping = false;
    m_pVideoTimer = std::make_unique<PeriodicTimer>();
    m_pVideoTimer->StartTimer(videoPeriodMs(), [this] { UpLoadVideoThrdProc(); });
    m_pPicTimer = std::make_unique<PeriodicTimer>();
    m_pPicTimer->StartTimer(picPeriodMs(), [this] { UpLoadImageThrdProc(); });
    ZV_LOG_INFO("upload scans started: video every %lld ms, pictures every %lld ms",
                static_cast<long long>(videoPeriodMs()), static_cast<long long>(picPeriodMs()));
    return 0;
}

// The order matters. m_stopping makes walks quit between files, abort ends the request now
// running, and only then are the timers expired. A walk still holding a client copy keeps that
// client alive past the reset. Clearing m_bucketReady makes the next Start check the bucket again.
int OSSManager::Stop() {
    m_stopping = true;
    // A request in flight, a digest read or a retry wait ends at once, so each timer ends within its
    // current step.
    if (auto c = client()) c->abort();
    if (m_pVideoTimer) {
        m_pVideoTimer->Expire();
        m_pVideoTimer.reset();
    }
    if (m_pPicTimer) {
        m_pPicTimer->Expire();
        m_pPicTimer.reset();
    }
    {
        platform::MutexLock lock(m_clientMutex);
        m_pOssClient.reset();
    }
    m_bucketReady = false;
    return 0;
}

void OSSManager::SetOssInfo(const std::string& keyId, const std::string& secret, const std::string& url,
                            const std::string& bucket) {
    m_szOssKey = keyId;
    m_szOssSecret = secret;
    m_szOssUrl = url;
    m_szBucketName = bucket;
}

// Returns a copy, so callers keep their client alive even if Stop or InitOptions swaps it in the
// meantime.
std::shared_ptr<osssdk::OssClient> OSSManager::client() const {
    platform::MutexLock lock(m_clientMutex);
    return m_pOssClient;
}

// The endpoint and bucket name are checked before the new client is published; on failure the
// previous client stays. m_bucketReady is cleared so that the new client checks the bucket once.
int OSSManager::InitOptions(const osssdk::ClientConfiguration& conf) {
    if (m_szOssUrl.empty() || m_szOssKey.empty() || m_szOssSecret.empty()) return -1;
    auto c = std::make_shared<osssdk::OssClient>(m_szOssUrl, m_szOssKey, m_szOssSecret, conf);
    if (!c->valid()) {
        ZV_LOG_ERROR("object storage endpoint not usable: %s", printable(m_szOssUrl).c_str());
        return -1;
    }
    if (!osssdk::isValidBucketName(m_szBucketName)) {
        ZV_LOG_ERROR("bucket name not usable: %s", printable(m_szBucketName).c_str());
        return -1;
    }
    m_bucketReady = false;
    platform::MutexLock lock(m_clientMutex);
    m_pOssClient = std::move(c);
    return 0;
}

// Only one thread checks at a time. After taking the lock, m_bucketReady is read again because the
// other thread may have finished the check. Returns false only when checkBucket does.
bool OSSManager::ensureBucket(osssdk::OssClient& client, osssdk::OssError* error) {
    if (m_bucketReady) return true;
    // The other walk is checking: go on; a missing bucket shows in the upload's own answer.
    if (!m_bucketMutex.tryLock()) return true;
    bool ok = m_bucketReady || checkBucket(client, error);
    m_bucketMutex.unlock();
    return ok;
}

// A 403 on the existence check marks the bucket ready and lets uploads proceed; a missing bucket
// is created. Aborted checks are not logged, since Stop causes them.
bool OSSManager::checkBucket(osssdk::OssClient& client, osssdk::OssError* error) {
    auto exists = client.doesBucketExist(m_szBucketName);
    if (!exists.isSuccess()) {
        const auto& e = exists.error();
        if (e.httpStatus == 403) {
            ZV_LOG_THROTTLED(m_checkLog, ZV_LOG_INFO,
                             "the object store refused the bucket check (GET /%s/?acl: %s %s); uploads go on "
                             "without it (%llu more not logged)",
                             m_szBucketName.c_str(), e.code.c_str(), e.message.c_str());
            m_bucketReady = true;
            return true;
        }
        if (error) *error = e;
        if (e.code != osssdk::kErrAborted)
            ZV_LOG_INFO("bucket check failed: %s %s", e.code.c_str(), e.message.c_str());
        return false;
    }
    if (!exists.result()) {
        auto created = client.createBucket(osssdk::CreateBucketRequest(m_szBucketName));
        if (!created.isSuccess()) {
            const auto& e = created.error();
            if (error) *error = e;
            ZV_LOG_ERROR("bucket %s could not be created: %s %s", m_szBucketName.c_str(), e.code.c_str(),
                         e.message.c_str());
            return false;
        }
        ZV_LOG_INFO("bucket %s created", m_szBucketName.c_str());
    }
    m_bucketReady = true;
    return true;
}

// A path-based upload without identity or error reporting; a bucket failure (-2) also becomes -1.
int OSSManager::UploadFile(const std::string& localPath, const std::string& key) {
    return putFile(-1, localPath, key, nullptr, nullptr) == 0 ? 0 : -1;
}

// Returns 0 on success, -2 when the bucket could not be checked or created, and -1 otherwise. With
// fd >= 0 the open descriptor is sent instead of the path, and sent receives the identity of the
// source as the SDK read it.
int OSSManager::putFile(int fd, const std::string& localPath, const std::string& key,
                        osssdk::FileIdentity* sent, osssdk::OssError* error) {
    if (m_szBucketName.empty()) return -1;
    std::shared_ptr<osssdk::OssClient> c = client();
    if (!c) return -1;
    if (!ensureBucket(*c, error)) return -2;
    auto out = fd >= 0 ? c->putObject(m_szBucketName, key, fd) : c->putObject(m_szBucketName, key, localPath);
    if (out.isSuccess()) {
        std::printf("oss::OSSManager::UploadFile success, ETag:%s\n", out.result().etag.c_str());
        std::fflush(stdout);
        if (sent) *sent = out.result().source;
        return 0;
    }
    const osssdk::OssError& e = out.error();
    std::printf("oss::OSSManager::UploadFile fail,code:%s,message:%s,request_id:%s\n", e.code.c_str(),
                e.message.c_str(), e.requestId.c_str());
    std::fflush(stdout);
    // NoSuchBucket clears m_bucketReady, so the next upload checks the bucket again and creates it
    // if needed.
    if (e.isNoSuchBucket()) m_bucketReady = false;
    if (error) *error = e;
    return -1;
}

void OSSManager::logRefusal(const osssdk::OssError& e, const std::string& key) {
    // A refused signature or key id is the credentials; AccessDenied is this key's rights on this request.
    if (e.code == "AccessDenied")
        ZV_LOG_THROTTLED(
            m_authLog, ZV_LOG_ERROR,
            "the object store refused the upload of %s to bucket %s (%s: %s); uploads wait for the "
            "next scan (%llu more refusals not logged)",
            printable(key).c_str(), m_szBucketName.c_str(), e.code.c_str(), e.message.c_str());
    else
        ZV_LOG_THROTTLED(m_authLog, ZV_LOG_ERROR,
                         "the object store refused the access key (%s: %s); uploads wait for the next scan "
                         "(%llu more refusals not logged)",
                         e.code.c_str(), e.message.c_str());
}

void OSSManager::UpLoadVideoThrdProc() {
    scan(m_video);
}

void OSSManager::UpLoadImageThrdProc() {
    scan(m_pic);
}

// Walks any given folder with the video family's extension and backoff; the result is stored as
// the last video scan.
void OSSManager::BroseAllFiles(std::string folder, std::string keyPrefix) {
    walkRoot(m_video, folder, keyPrefix);
}

void OSSManager::BroseImageAllFiles(std::string folder, std::string keyPrefix) {
    walkRoot(m_pic, folder, keyPrefix);
}

void OSSManager::scan(Family& family) {
    if (m_szBasePath.empty()) return;
    walkRoot(family, m_szBasePath + family.folder, "");
}

// The directory descriptor passes to walk, which closes it on every path. Results are stored only
// once the walk ends, and the family's address picks the slot.
void OSSManager::walkRoot(Family& family, const std::string& root, const std::string& keyPrefix) {
    if (root.empty() || stopping()) return;
    // The root is the operator's folder and may be a link to another disk; nothing below it is followed.
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    if (family.backoff.size() > kMaxBackoffEntries) family.backoff.clear();
    WalkState st{family, {}, false};
    walk(st, fd, root, keyPrefix);
    platform::MutexLock lock(m_resultMutex);
    (&family == &m_video ? m_lastVideo : m_lastPic) = st.result;
}

ScanResult OSSManager::lastVideoScan() const {
    platform::MutexLock lock(m_resultMutex);
    return m_lastVideo;
}

ScanResult OSSManager::lastPicScan() const {
    platform::MutexLock lock(m_resultMutex);
    return m_lastPic;
}

// Returns true when anything below this folder was deleted, so that the parent tries to remove it.
bool OSSManager::walk(WalkState& st, int dirFd, const std::string& folder, const std::string& keyPrefix) {
    DIR* dir = fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return false;
    }
    // All names are read and sorted before anything is uploaded or deleted. readdir may or may not
    // show entries removed while it runs, and sorting sends files in name order.
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    std::sort(names.begin(), names.end());

    bool deletedAny = false;
    const int fd = dirfd(dir);
    const std::string extension = st.family.extension;
    for (const std::string& name : names) {
        if (stopping() || st.abort) break;
        struct stat sb {};
        // AT_SYMLINK_NOFOLLOW reports a link as a link, so neither branch below takes it.
        if (fstatat(fd, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(sb.st_mode)) {
            // O_NOFOLLOW makes the open fail if the folder became a link after fstatat.
            int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) continue;
            std::string childPath = folder + "/" + name;
            if (walk(st, child, childPath, keyPrefix + "/" + name)) {
                deletedAny = true;
                // Only folders this walk emptied are removed; one that still holds anything stays.
                if (unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOTEMPTY && errno != EEXIST &&
                    errno != ENOENT)
                    ZV_LOG_INFO("remove localdirectory fail, szCurPath = %s", printable(childPath).c_str());
            }
        } else if (S_ISREG(sb.st_mode)) {
            auto dot = name.rfind('.');
            // The name is compared from its last dot, so the extension must include the dot. With
            // .mp4, clip.mp4 matches and clip.mp4.tmp does not.
            if (dot == std::string::npos || name.compare(dot, std::string::npos, extension) != 0) continue;
            // A negative age, from a modification time in the future, does not hold the file back.
            auto age = ageOf(sb);
            if (age.count() >= 0 && age < m_options.minFileAge) continue;  // maybe still being written
            bool deleted = false;
            uploadOne(st, fd, folder, name, keyPrefix, deleted);
            deletedAny = deletedAny || deleted;
        }
        // Links and other kinds of entry are never followed or uploaded.
    }
    closedir(dir);
    return deletedAny;
}

void OSSManager::uploadOne(WalkState& st, int dirFd, const std::string& folder, const std::string& name,
                           const std::string& keyPrefix, bool& deleted) {
    const std::string szRealFileName = folder + "/" + name;
    auto now = platform::SteadyClock::now();
    // Backoff is keyed by full path and timed on the steady clock, so wall-clock changes cannot
    // shorten it.
    auto b = st.family.backoff.find(szRealFileName);
    if (b != st.family.backoff.end() && now < b->second.next) return;

    // Opened relative to the folder this walk holds: a folder swapped for a link since the walk opened it
    // cannot send another file. O_NONBLOCK: a FIFO put in its place must not block the open.
    int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    // Closes fd on every return below.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat opened {};
    // The opened object is checked again, since the name may now point at something other than
    // what fstatat saw.
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return;
    auto age = ageOf(opened);
    if (age.count() >= 0 && age < m_options.minFileAge) return;  // replaced by a file still being written

    std::string szRealOssFileName = keyPrefix + "/" + name;
    // Drops everything up to and including the first slash. In a scan keyPrefix is empty at the
    // root and /cam1 one level down, so a.mp4 in that folder becomes cam1/a.mp4.
    szRealOssFileName.erase(0, szRealOssFileName.find('/') + 1);
    ZV_LOG_INFO("UpLoadFile: szRealFileName = %s, szRealOssFileName = %s", printable(szRealFileName).c_str(),
                printable(szRealOssFileName).c_str());

    osssdk::FileIdentity sent;
    osssdk::OssError error;
    int rc = putFile(fd, szRealFileName, szRealOssFileName, &sent, &error);
    if (rc != 0) {
        ZV_LOG_INFO("UploadFile fail szRealOssFileName = %s", printable(szRealOssFileName).c_str());
        // An aborted request comes from Stop, so the walk ends without counting a failure.
        if (error.code == osssdk::kErrAborted) {
            st.abort = true;
            return;
        }
        ++st.result.failed;
        if (rc == -2) {
            // The store could not be reached for the bucket: the next scan tries again.
            st.abort = true;
            return;
        }
        Backoff& bo = st.family.backoff[szRealFileName];
        ++bo.failures;
        // The delay doubles with each failure, from fileBackoffBase after the first up to
        // fileBackoffMax; with a 1 s base, failures 1, 2 and 3 wait 1, 2 and 4 s. The shift is
        // capped at 20 so it cannot overflow.
        auto delay = m_options.fileBackoffBase * (std::int64_t{1} << std::min(bo.failures - 1, 20));
        bo.next = now + std::min<std::chrono::milliseconds>(delay, m_options.fileBackoffMax);
        // A refused key or signature would fail the remaining files too, so the walk stops after
        // logging.
        if (error.isAuthFailure()) {
            logRefusal(error, szRealOssFileName);
            st.result.authFailure = true;
            st.abort = true;
        }
        return;
    }
    // Success forgets any backoff for the path.
    st.family.backoff.erase(szRealFileName);
    ++st.result.uploaded;

    // Deleted only while the name in the held folder is still the very file that was sent.
    struct stat sb {};
    // A file appended to after the upload shows a new size or mtime, and a replaced one shows a
    // new inode; either is kept.
    if (fstatat(dirFd, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode) ||
        !(identityOf(sb) == sent)) {
        ++st.result.kept;
        ZV_LOG_INFO("file changed after its upload, kept for the next scan: %s",
                    printable(szRealFileName).c_str());
        return;
    }
    if (unlinkat(dirFd, name.c_str(), 0) != 0) {
        ZV_LOG_INFO("remove localFile fail, szRealFileName = %s", printable(szRealFileName).c_str());
        return;
    }
    // Tells walk that the folder may now be removable.
    deleted = true;
}

}  // namespace oss

// Each SDK message is escaped by printable and written to stdout as one flushed line; Off-level
// messages are dropped.
void ossSdkLogCallback(osssdk::LogLevel level, const std::string& text) {
    if (level == osssdk::LogLevel::Off) return;
    std::fputs(oss::printable(text).c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
