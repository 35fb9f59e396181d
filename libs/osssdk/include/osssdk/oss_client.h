#pragma once
// The object-storage client of the upload service: a client made from endpoint, access key id and
// secret, the bucket check and creation, and put object from a local file. Requests go over HTTP(S)
// with libcurl and are signed with version-1 header signatures (signer.h). Several threads may send
// requests at once; each request in flight has a connection of its own. A proxy named by the environment
// (http_proxy, https_proxy, all_proxy, no_proxy, as libcurl reads them) is used. Host names, the store's
// and the proxy's, are looked up aside (never by libcurl), so nothing waits for the name service past the
// connect time-out or an abort.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace osssdk {

// The SDK's log levels, in order.
enum class LogLevel : int { Off = 0, Fatal, Error, Warn, Info, Debug, Trace, All };
using LogCallback = void (*)(LogLevel level, const std::string& text);

// Global start (libcurl); safe to call more than once. The SDK is never shut down.
void initializeSdk();
bool isSdkInitialized();
void setLogLevel(LogLevel level);
void setLogCallback(LogCallback callback);

struct ClientConfiguration {
    std::chrono::milliseconds connectTimeout{5000};
    // A transfer slower than this many bytes per second for lowSpeedTime fails; no total time-out, so
    // large clips are never cut off while they still move.
    long lowSpeedLimit = 1024;
    std::chrono::seconds lowSpeedTime{30};
    // A reply whose headers or body exceed this is abandoned (the store's answers are small documents).
    std::size_t maxReplyBytes = 64 * 1024;
    // Attempts on 5xx replies and transport errors, waiting retryBase x 2^n between them.
    int maxAttempts = 3;
    std::chrono::milliseconds retryBase{300};
    bool verifyTls = true;
    std::string caFile;  // empty: the system's certificates
};

enum class StorageClass { Standard, IA, Archive };

struct CreateBucketRequest {
    CreateBucketRequest(std::string b, StorageClass s = StorageClass::Standard)
        : bucket(std::move(b)), storageClass(s) {}
    std::string bucket;
    StorageClass storageClass;
};

struct OssError {
    int httpStatus = 0;   // 0 when no reply came
    std::string code;     // the store's error code, or one of the client's own below
    std::string message;  // parsed from the reply, never the raw reply
    std::string requestId;

    // Credentials or signature refused: no other request can succeed either.
    bool isAuthFailure() const;
    bool isNoSuchBucket() const { return code == "NoSuchBucket"; }
};

// Client-side error codes.
inline constexpr const char* kErrInvalidArgument = "InvalidArgument";  // endpoint, bucket or key refused
inline constexpr const char* kErrFile = "FileUnavailable";             // not a readable regular file
inline constexpr const char* kErrFileChanged = "FileChanged";          // changed while being sent
inline constexpr const char* kErrTransport = "TransportError";         // no (complete) reply
inline constexpr const char* kErrReplyTooLarge = "ReplyTooLarge";      // beyond maxReplyBytes
inline constexpr const char* kErrEtagMismatch = "ETagMismatch";  // stored body differs from the sent one
inline constexpr const char* kErrAborted = "Aborted";            // abort() was called

// The local file as it was when it was sent.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct PutObjectResult {
    std::string etag;  // as the store wrote it, quotes removed
    FileIdentity source;
};

struct Empty {};

template <class T>
class Outcome {
  public:
    Outcome(T result) : result_(std::move(result)) {}
    Outcome(OssError error) : error_(std::move(error)) {}
    bool isSuccess() const { return result_.has_value(); }
    const T& result() const { return *result_; }
    const OssError& error() const { return error_; }

  private:
    std::optional<T> result_;
    OssError error_;
};

class OssClient {
  public:
    // `endpoint`: "host[:port]" (https), "https://host[:port]" or "http://host[:port]". An endpoint that
    // is an IP address or "localhost" is addressed path-style (/<bucket>/<key>), any other
    // virtual-host style (<bucket>.<host>/<key>).
    OssClient(const std::string& endpoint, std::string keyId, std::string secret,
              const ClientConfiguration& conf = {});
    ~OssClient();
    OssClient(const OssClient&) = delete;
    OssClient& operator=(const OssClient&) = delete;

    // False when the endpoint could not be understood; every request then fails.
    bool valid() const;

    Outcome<bool> doesBucketExist(const std::string& bucket);
    Outcome<Empty> createBucket(const CreateBucketRequest& request);
    // Uploads a regular file (never through a symlink). Success only when the store answered 2xx with an
    // ETag equal to the MD5 of the bytes sent, and the file did not change while it was read.
    Outcome<PutObjectResult> putObject(const std::string& bucket, const std::string& key,
                                       const std::string& filePath);
    // The same from a descriptor the caller opened (and keeps): a walk that holds its folder opens the
    // file relative to it, so no link on the way can send another file.
    Outcome<PutObjectResult> putObject(const std::string& bucket, const std::string& key, int fd);

    // Ends every request in flight (also one waiting for the store's name to be looked up), the digest
    // read before a put and every retry wait at once; later requests fail with kErrAborted until
    // resume(). Safe from any thread.
    void abort();
    void resume();

    // Seconds added to the local clock for the Date header (set from the store's clock on a skew reply).
    std::int64_t clockOffset() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Bucket names the store accepts: 3-63 of a-z, 0-9 and "-", not beginning or ending with "-".
bool isValidBucketName(const std::string& bucket);
// An object key: 1-1023 bytes, no leading "/" or "\", no NUL, CR or LF.
bool isValidObjectKey(const std::string& key);
// Percent-encodes an object key for the request path ("/" kept).
std::string encodeObjectKey(const std::string& key);

}  // namespace osssdk
