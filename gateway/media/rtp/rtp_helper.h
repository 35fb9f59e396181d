#pragma once
// The four RTP library objects one media session needs: a packetizer for video and one for audio, an
// unpacketizer for audio and one for video.

#include "platform/sync/mutex.h"
#include "rtp/rtp.h"

namespace zvmg {

// The library functions the helper calls; tests put their own in place of the library.
struct RtpApi {
    RtpHandle (*initRtpPacketizer)(int type);
    int (*unInitRtpPacketizer)(RtpHandle handle, int type);
    int (*rtpPacketizer)(RtpHandle handle, int type, const char* data, int len);
    int (*setRtpPacketCallBack)(RtpHandle handle, int type, RtpPacketCallBack callback, void* user);
    RtpHandle (*initRtpUnpacketizer)(int type);
    int (*unInitRtpUnpacketizer)(RtpHandle handle, int type);
    int (*rtpUnpacketizer)(RtpHandle handle, int type, const char* rtp, int len);
    int (*setRtpUnpacketCallBack)(RtpHandle handle, int type, RtpPayloadCallBack callback, void* user);

    static const RtpApi& library();
};

class RtpHelper {
  public:
    RtpHelper();
    explicit RtpHelper(const RtpApi& api);
    ~RtpHelper();
    RtpHelper(const RtpHelper&) = delete;
    RtpHelper& operator=(const RtpHelper&) = delete;

    // Creates each missing handle in order; 0, or -1 video packetizer, -2 audio packetizer, -3 audio
    // unpacketizer, -4 video unpacketizer for the first that could not be created.
    int init() EXCLUDES(mutex_);
    // MEDIA_VIDEO or MEDIA_AUDIO; needs both packetizers.
    void rtpPacketize(const char* data, int len, int type) EXCLUDES(mutex_);
    // Registers on the audio packetizer, then the video packetizer; needs the video packetizer.
    void setRtpPacketCallBack(RtpPacketCallBack callback, void* user) EXCLUDES(mutex_);
    // RTP_VIDEO or RTP_AUDIO; needs the audio unpacketizer.
    void rtpUnpacketize(const char* rtp, int len, int type) EXCLUDES(mutex_);
    // kind 2: the video unpacketizer; any other kind: the audio unpacketizer. Needs the audio unpacketizer.
    void setRtpUnpacketCallBack(RtpPayloadCallBack callback, int kind, void* user) EXCLUDES(mutex_);
    // Releases every existing handle; after it returns no callback runs.
    void unInit() EXCLUDES(mutex_);

    // In the library's order of creation and release; 0 is none.
    struct Handles {
        RtpHandle videoPacketizer = 0;
        RtpHandle audioPacketizer = 0;
        RtpHandle audioUnpacketizer = 0;
        RtpHandle videoUnpacketizer = 0;
    };

  private:
    static void release(const RtpApi& api, bool packetizer, RtpHandle handle, int type);

    const RtpApi& api_;
    // Guards the handles. Library calls run outside it; the library itself lets only one thread at a
    // time into a handle, so two receive threads never unpack into the same unpacketizer at once.
    platform::Mutex mutex_;
    Handles handles_ GUARDED_BY(mutex_);
};

}  // namespace zvmg
