#pragma once
// The talk plug-in contract, shared by the gateway and the plug-ins (libIntercomTalk.so,
// RelayTalk/libRelayTalk.so). Plug-ins are built apart from the gateway and called through the
// virtual tables, so the slot order of both classes is binary contract: new operations only go after
// the last slot. Neither class has a virtual destructor: the gateway never deletes a plug-in object,
// and a plug-in never deletes the gateway's sink.
//
// Strings are NUL-terminated UTF-8; the callee copies what it keeps and frees nothing of the caller's.
// Lengths are byte counts. No exception crosses the boundary.

// Media types of ITalkCallBack::OnDataCallback.
inline constexpr long TALK_DATA_PCM = 0;         // 16-bit linear PCM, 8 kHz mono
inline constexpr long TALK_DATA_RTP_AUDIO = 1;   // one RTP audio packet, forwarded unchanged
inline constexpr long TALK_DATA_VIDEO = 16;      // one H.264 frame led by 00 00 00 01
inline constexpr long TALK_DATA_RTP_VIDEO = 17;  // one RTP video packet, forwarded unchanged

// The tag the gateway passes to reqTalk, acceptTalk and refuseTalk.
inline constexpr const char* TALK_TAG_ZVOR = "ZVOR";

// Factory exports: no arguments, the plug-in's object or null.
inline constexpr const char* TALK_CREATE_INTERCOM = "CreateIntercomTalk";
inline constexpr const char* TALK_CREATE_RELAY = "CreateRelayTalk";

// The gateway's sink; plug-ins call it on their own threads and from inside ITalkRender calls.
class ITalkCallBack {
  public:
    // 0: media of `remoteId` (the device it comes from) of one of the types above.
    virtual long OnDataCallback(const char* localId, const char* data, long len, const char* remoteId,
                                long type) = 0;
    // 1: an event of the session `localId` (its render id): "calling", "busying", "cancel", "Offline",
    // "Login", "Logout", ...; status 0 success, other failure.
    virtual long OnMsgCallback(const char* localId, const char* deviceId, long status, const char* msg,
                               const char* extra) = 0;
    // 2: a notification for the clients of the session `renderId`.
    virtual long OnNotifyCallback(const char* renderId, const char* remoteId, long value,
                                  const char* msg) = 0;
    // 3: one log line of the plug-in.
    virtual long OnLogOut(const char* text) = 0;

  protected:
    ~ITalkCallBack() = default;
};

// The plug-in object. Every operation that names a session takes its render id first.
class ITalkRender {
  public:
    // 0: once per device object after the factory; a repeated call succeeds without effect.
    virtual int init() = 0;
    // 1
    virtual int setCallBack(ITalkCallBack* sink) = 0;
    // 2: -1 failure; other values success (1: already logged in).
    virtual int login(const char* renderId, const char* serverAddr) = 0;
    // 3
    virtual int logout(const char* renderId) = 0;
    // 4: 0 when the call is placed.
    virtual int reqTalk(const char* renderId, const char* remoteId, const char* tag) = 0;
    // 5
    virtual int stopTalk(const char* renderId) = 0;
    // 6
    virtual int acceptTalk(const char* renderId, const char* remoteId, const char* tag) = 0;
    // 7
    virtual int refuseTalk(const char* renderId, const char* remoteId, const char* tag) = 0;
    // 8: the int argument is 0.
    virtual int sendAudio(const char* renderId, int channel, const char* data, int len) = 0;
    // 9: the int argument is 0.
    virtual int sendVideo(const char* renderId, int channel, const char* data, int len) = 0;
    // 10: not called by the gateway.
    virtual int reserved(const char* renderId, const char* arg, int value, int len) = 0;

  protected:
    ~ITalkRender() = default;
};

using TalkRenderFactory = ITalkRender* (*)();

// Marks a plug-in's factory; plug-ins are built with hidden visibility, so this is all they export.
#define TALK_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
