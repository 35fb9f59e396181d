// The camera object: ONVIF login and stream addresses, then GStreamer's RTSP client feeding our RTP
// unpacketizer.

#include "camera/onvif_video_device.h"

#include <atomic>
#include <memory>
#include <string>

#include "camera/rtsp_url.h"
#include "onvif_client.h"
#include "platform/log.h"
#include "platform/sync/mutex.h"
#include "rtsp_reader.h"

namespace camera {
namespace {

// Defaults for devices made by the argument-less factory; each device copies them when made, so a
// later setDefaultTimings leaves existing devices as they are.
platform::Mutex g_defaultsMutex;
Timings g_defaults GUARDED_BY(g_defaultsMutex);

// Log text for a refused address; UrlError::None gives an empty string, though realPlayByUrl only
// asks when the address was refused.
const char* urlErrorText(UrlError e) {
    switch (e) {
        case UrlError::Scheme:
            return "only rtsp:// and rtsps:// addresses are taken";
        case UrlError::Characters:
            return "the address holds spaces or control characters";
        case UrlError::NoHost:
            return "the address names no host";
        case UrlError::CredentialsTooLong:
            return "user name and password are longer than 127 bytes encoded";
        case UrlError::None:
            break;
    }
    return "";
}

// Holds one ONVIF client and at most one running reader; the frame target and cancel counter are
// shared with each reader it makes, so a later callback reaches a running stream.
class OnvifVideoDevice final : public IOnvifVideoDevice {
  public:
    explicit OnvifVideoDevice(const Timings& timings)
        : timings_(timings),
          target_(std::make_shared<FrameTarget>()),
          cancel_(std::make_shared<std::atomic<std::uint64_t>>(0)),
          onvif_(timings.requestTimeout) {}

    ~OnvifVideoDevice() override { stopRealPlay(); }

    int init() override { return 0; }

    void uninit() override {
        stopRealPlay();
        platform::MutexLock lock(opMutex_);
        onvif_.reset();
    }

    // Null arguments count as empty; the credentials are kept for realPlay and the result is
    // OnvifClient::login's code.
    int login(const char* ip, int port, const char* user, const char* password) override {
        platform::MutexLock lock(opMutex_);
        user_ = user ? user : "";
        password_ = password ? password : "";
        return onvif_.login(ip ? ip : "", port, user_, password_);
    }

    // Type 0 asks for profile 0, any other for profile 1; no login gives -10 and a failed lookup
    // -10 plus its code, so -2 becomes -12. The lock is let go before realPlayByUrl takes it
    // again.
    int realPlay(int streamType) override {
        std::string uri, user, password;
        {
            platform::MutexLock lock(opMutex_);
            if (!onvif_.loggedIn()) {
                ZV_LOG_ERROR("camera stream %d asked for before an ONVIF login", streamType);
                return -10;
            }
            int rc = onvif_.getStreamUri(streamType == 0 ? 0 : 1, uri);
            if (rc != 0) return -10 + rc;
            user = user_;
            password = password_;
        }
        return realPlayByUrl(uri.c_str(), user.c_str(), password.c_str());
    }

    // -1 for an address buildRtspUrl refuses, logged with credentials hidden; otherwise the old
    // stream stops and the new reader's open blocks until the camera plays, fails or times out.
    int realPlayByUrl(const char* rtspUri, const char* user, const char* password) override {
        RtspUrl url;
        UrlError e = buildRtspUrl(rtspUri ? rtspUri : "", user ? user : "", password ? password : "", url);
        if (e != UrlError::None) {
            std::string shown =
                maskSecret(redactUrlCredentials(rtspUri ? rtspUri : ""), password ? password : "");
            ZV_LOG_ERROR("camera address %s refused: %s", shown.c_str(), urlErrorText(e));
            return -1;
        }
        stopRealPlay();
        platform::MutexLock lock(opMutex_);
        // The reader keeps the counter's present value; any later stopRealPlay moves it and so
        // cancels this reader.
        auto reader = std::make_shared<RtspReader>(target_, timings_, cancel_, cancel_->load());
        ZV_LOG_INFO("camera stream %s opening", url.redacted.c_str());
        int rc = reader->open(url.url, url.redacted);
        if (rc != 0) return rc;
        if (reader->start() != 0) return -7;
        reader_ = std::move(reader);
        ZV_LOG_INFO("camera stream %s playing", url.redacted.c_str());
        return 0;
    }

    void stopRealPlay() override {
        // Counted first, so an open in progress on another thread gives up at once.
        cancel_->fetch_add(1);
        std::shared_ptr<RtspReader> reader;
        {
            platform::MutexLock lock(opMutex_);
            // Taken out under the lock and stopped outside it, so joining the thread does not
            // block login or play.
            reader = std::move(reader_);
        }
        if (reader) reader->stop();
    }

    void setDataCallBack(CameraDataCallBack fn, void* user) override { target_->set(fn, user); }

  private:
    Timings timings_;
    std::shared_ptr<FrameTarget> target_;
    std::shared_ptr<std::atomic<std::uint64_t>> cancel_;
    // Serialises login, play and stop of this object.
    platform::Mutex opMutex_;
    OnvifClient onvif_ GUARDED_BY(opMutex_);
    std::string user_ GUARDED_BY(opMutex_);
    std::string password_ GUARDED_BY(opMutex_);
    std::shared_ptr<RtspReader> reader_ GUARDED_BY(opMutex_);
};

}  // namespace

void setDefaultTimings(const Timings& timings) {
    platform::MutexLock lock(g_defaultsMutex);
    g_defaults = timings;
}

Timings defaultTimings() {
    platform::MutexLock lock(g_defaultsMutex);
    return g_defaults;
}

IOnvifVideoDevice* createOnvifVideoDevice(const Timings& timings) {
    // Null when memory runs out, instead of an exception.
    return new (std::nothrow) OnvifVideoDevice(timings);
}

}  // namespace camera

IOnvifVideoDevice* createOnvifVideoDevice() {
    return camera::createOnvifVideoDevice(camera::defaultTimings());
}
