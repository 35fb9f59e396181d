/*
 * Owns four RTP library handles, created in a fixed order by init and released by unInit or the
 * destructor. It also routes packetize, unpacketize and callback registration calls to the right
 * handle. The mutex guards only the handle values: each method copies the handle it needs under
 * the lock and calls the library after releasing it. A handle of 0 means none, so init can run
 * again to fill gaps.
 */
#include "media/rtp/rtp_helper.h"

namespace zvmg {

// Built once, on first use, as a function-local static.
const RtpApi& RtpApi::library() {
    static const RtpApi api{::initRtpPacketizer,    ::unInitRtpPacketizer,   ::rtpPacketizer,
                            ::setRtpPacketCallBack, ::initRtpUnpacketizer,   ::unInitRtpUnpacketizer,
                            ::rtpUnpacketizer,      ::setRtpUnpacketCallBack};
    return api;
}

RtpHelper::RtpHelper() : RtpHelper(RtpApi::library()) {}

RtpHelper::RtpHelper(const RtpApi& api) : api_(api) {}

RtpHelper::~RtpHelper() {
    unInit();
}

namespace {

// The handles in their fixed order, with the type each is created with and init's failure code.
struct Slot {
    // Selects which field of Handles this slot stands for.
    RtpHandle RtpHelper::Handles::*member;
    bool packetizer;
    int type;
    int failure;
};
// init creates and unInit releases in this order, and the failure codes -1 to -4 follow it.
constexpr Slot kSlots[] = {
    {&RtpHelper::Handles::videoPacketizer, true, MEDIA_VIDEO, -1},
    {&RtpHelper::Handles::audioPacketizer, true, MEDIA_AUDIO, -2},
    {&RtpHelper::Handles::audioUnpacketizer, false, RTP_AUDIO, -3},
    {&RtpHelper::Handles::videoUnpacketizer, false, RTP_VIDEO, -4},
};

}  // namespace

void RtpHelper::release(const RtpApi& api, bool packetizer, RtpHandle handle, int type) {
    if (packetizer) {
        api.unInitRtpPacketizer(handle, type);
    } else {
        api.unInitRtpUnpacketizer(handle, type);
    }
}

int RtpHelper::init() {
    for (const Slot& slot : kSlots) {
        {
            platform::MutexLock lock(mutex_);
            // Existing handles are skipped, so a repeated init creates only the missing ones.
            if (handles_.*slot.member != 0) continue;
        }
        // Created outside the lock: no library call runs under it.
        const RtpHandle created =
            slot.packetizer ? api_.initRtpPacketizer(slot.type) : api_.initRtpUnpacketizer(slot.type);
        // Returns at the first failure; handles created earlier in the loop are kept.
        if (created == 0) return slot.failure;
        bool kept = false;
        {
            platform::MutexLock lock(mutex_);
            // Checked again because another init may have stored a handle between the two locks.
            if (handles_.*slot.member == 0) {
                handles_.*slot.member = created;
                kept = true;
            }
        }
        if (!kept) release(api_, slot.packetizer, created, slot.type);  // a concurrent init was first
    }
    return 0;
}

void RtpHelper::rtpPacketize(const char* data, int len, int type) {
    if (!data || len <= 0) return;
    RtpHandle handle = 0;
    {
        platform::MutexLock lock(mutex_);
        // Both packetizers are required even though only one is used. Any other type leaves handle
        // 0, and the library is not called.
        if (handles_.videoPacketizer == 0 || handles_.audioPacketizer == 0) return;
        if (type == MEDIA_VIDEO) handle = handles_.videoPacketizer;
        if (type == MEDIA_AUDIO) handle = handles_.audioPacketizer;
    }
    if (handle != 0) api_.rtpPacketizer(handle, type, data, len);
}

void RtpHelper::setRtpPacketCallBack(RtpPacketCallBack callback, void* user) {
    RtpHandle audio = 0;
    RtpHandle video = 0;
    {
        platform::MutexLock lock(mutex_);
        if (handles_.videoPacketizer == 0) return;
        audio = handles_.audioPacketizer;
        video = handles_.videoPacketizer;
    }
    // Audio registration is skipped when there is no audio packetizer.
    if (audio != 0) api_.setRtpPacketCallBack(audio, MEDIA_AUDIO, callback, user);
    api_.setRtpPacketCallBack(video, MEDIA_VIDEO, callback, user);
}

void RtpHelper::rtpUnpacketize(const char* rtp, int len, int type) {
    if (!rtp || len <= 0) return;
    RtpHandle handle = 0;
    {
        platform::MutexLock lock(mutex_);
        // The audio unpacketizer is required even for video input.
        if (handles_.audioUnpacketizer == 0) return;
        if (type == RTP_VIDEO) handle = handles_.videoUnpacketizer;
        if (type == RTP_AUDIO) handle = handles_.audioUnpacketizer;
    }
    if (handle != 0) api_.rtpUnpacketizer(handle, type, rtp, len);
}

void RtpHelper::setRtpUnpacketCallBack(RtpPayloadCallBack callback, int kind, void* user) {
    RtpHandle handle = 0;
    int type = RTP_AUDIO;
    {
        platform::MutexLock lock(mutex_);
        if (handles_.audioUnpacketizer == 0) return;
        if (kind == 2) {
            handle = handles_.videoUnpacketizer;
            type = RTP_VIDEO;
        } else {
            handle = handles_.audioUnpacketizer;
        }
    }
    if (handle != 0) api_.setRtpUnpacketCallBack(handle, type, callback, user);
}

void RtpHelper::unInit() {
    Handles taken;
    {
        // Taken out under the lock, so a second unInit (or the destructor after one) finds nothing.
        platform::MutexLock lock(mutex_);
        // The swap leaves every field of handles_ at 0.
        std::swap(taken, handles_);
    }
    for (const Slot& slot : kSlots) {
        if (taken.*slot.member != 0) release(api_, slot.packetizer, taken.*slot.member, slot.type);
    }
}

}  // namespace zvmg
