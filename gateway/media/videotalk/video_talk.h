#pragma once
// The video talk session of one talk device: bridges the device with one client at a time. A client's
// request opens the media path to it (an internet engine for the cloud, a local engine for the local
// network), registers the session with the talk sink under the device's id and asks the device to
// talk; a device's call opens a local engine toward the computer it called and sends the gateway's own
// request. Device media goes to every engine of the session (PCM A-law encoded and paced in 10 ms
// chunks, H.264 packed, RTP passed on); client media goes to the device by its plug-in kind.
//
// Requests, answers and stops run on the manager's worker of the device; device media on plug-in
// threads; client media and engine failures on engine threads; pacing and the silence watchdog on the
// process's talk ticker. Sessions are shared-owned and made with BaseMediaTalk::create.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "media/rtp/g711.h"
#include "media/session/base_media_talk.h"
#include "media/talk/talk_device.h"
#include "media/talk/talk_device_stream.h"
#include "media/videotalk/talk_ticker.h"
#include "platform/sync/log_throttle.h"
#include "platform/sync/mutex.h"

namespace zvmg {

class VideoTalk : public BaseMediaTalk,
                  public ITalkDeviceMedia,
                  public ITalkTick,
                  public std::enable_shared_from_this<VideoTalk> {
  public:
    struct Options {
        LocalPeerEngine::Timings localTimings{};
        // A talk whose device has delivered media and then none for longer than this is ended (once per
        // talk); before the first media the talk lasts as long as its sides want it.
        std::chrono::milliseconds silenceTimeout{15000};
        // Device PCM waiting for its paced send; older audio is dropped beyond it (2 s).
        std::size_t pcmBacklogBytes = 32000;
    };

    // 10 ms of 8 kHz 16-bit PCM, and its A-law form.
    static constexpr int kPcmChunkBytes = 160;
    static constexpr int kAlawChunkBytes = 80;

    VideoTalk();
    explicit VideoTalk(Options options);
    ~VideoTalk() override;

    void setTalkDevice(std::shared_ptr<TalkDevice> device);
    std::shared_ptr<TalkDevice> talkDevice();

    // A client's "reqVideoTalk" (a device's call with head "reqType" "deviceType" goes on to
    // reqLocalTalk). 0; -1 no device or no request; -2 device without row; -3 empty dev_id; -5 engine
    // not made or not started (answered 1011) or the device refused (answered 1011, then 1004 with the
    // queued stop); -6 the session id is already stored; the internet engine's result when its ICE
    // start fails (answered 1011).
    int reqTalk(RequestPtr req);
    // A talk the device starts. 0; -1 no device or no request; -2 no row or empty dev_id; -5 engine
    // not made or not started; -6 the session id is already stored.
    int reqLocalTalk(RequestPtr req);
    // The computer's answer to the gateway's own request. 0; -1 no device or no answer; -2 another
    // session, no local engine or an unknown device; -4 empty head "to". A refusal goes on to the
    // poster as this session's stop.
    int dealTalkResp(std::unique_ptr<JsonObject> resp);
    // "stopVideoTalk": ends the talk at the device and every engine. 0; -1 no device or empty session
    // id; -2 another session, empty "audioDeviceId" or another requester; -3 device without row.
    int stopTalk(const JsonObject& msg);
    // The device reported busy: the client gets 1002 and the talk is stopped.
    void notifyDevBusy();
    // The far end of the plug-in session renderId refused, hung up or cancelled: when that session
    // carries the current talk, the client gets 1004 and the talk is stopped. 0 when it was.
    int notifyDevEnded(const std::string& renderId);
    // The device is deleted: the client of a running talk gets 1004 and every engine stops now.
    void endForDeletedDevice();

    bool isTalking() const { return talking_.load(); }
    std::string currentSessionId() EXCLUDES(idMutex_);

    void onDeviceMedia(const char* data, long len, long type) override;
    void dealPeerMedia(const char* data, int len, int kind);
    void onRtpPayload(const char* data, int len, int type) override;
    // Answers 1004 and queues the stop of sessionId.
    void sendStopVideoTalk(const char* sessionId);
    void onTick(std::chrono::steady_clock::time_point now) override;

    // For tests and the benchmark.
    std::uint64_t pcmDropped() const { return pcmDropped_.load(); }

  protected:
    void onClose() override;

  private:
    // The same client that started the talk (a device's call: the computer it called).
    static bool sameRequester(const JsonObject& stored, const JsonObject& stop);
    int refuseOverLimit(const std::string& sessionId, const JsonObject& req);
    int startCloud(const std::string& sessionId, const JsonObject& req);
    int startLocal(const std::string& sessionId, const JsonObject& req);
    // The engine's SDP, media and timeout callbacks, each cast back to the class that registered it.
    void hookLocalEngine(LocalPeerEngine& engine);
    void beginTalk(const std::string& sessionId);
    void endTalk();
    void setCurrentSessionId(std::string id) EXCLUDES(idMutex_);
    static std::int64_t nowMs();

    const Options options_;
    platform::Mutex deviceMutex_;
    std::shared_ptr<TalkDevice> device_ GUARDED_BY(deviceMutex_);
    std::atomic<bool> talking_{false};

    platform::Mutex idMutex_;
    std::string currentSessionId_ GUARDED_BY(idMutex_);
    // The device id registered with the talk sink; touched only on the worker and in onClose.
    std::string sinkId_;

    // Silence watchdog: armed at a talk's first device media, disarmed at its stop, fires once.
    std::atomic<bool> watchArmed_{false};
    std::atomic<bool> mediaSeen_{false};
    // Set by close: a closed session starts no talk.
    std::atomic<bool> closed_{false};
    std::atomic<std::int64_t> lastMediaMs_{0};

    // Device PCM waiting for the ticker; the remainder of a delivery waits for the next one.
    platform::Mutex pcmMutex_;
    std::string pcmBacklog_ GUARDED_BY(pcmMutex_);
    std::atomic<std::uint64_t> pcmDropped_{0};
    platform::LogThrottle pcmDropLog_;
    // Used only on the ticker thread.
    G711Codec encoder_;
    char alaw_[kAlawChunkBytes] = {};
    // Used on engine threads (the unpacker delivers one payload at a time per session).
    G711Codec decoder_;

    platform::LogThrottle limitLog_;
};

}  // namespace zvmg
