#pragma once
// The P2P live-media library: one CPGCppLive object per peer logged in to the relay server (an MQTT
// broker, see relay_protocol.h). A logged-in object can open one media session with another peer: the
// peer's H.264 video and PCM audio (8 kHz, 16-bit mono) reach the external output devices registered
// below, and the audio handed to pgDevAudioInRecordProc reaches the peer.
//
// Threads: events and the output devices' callbacks run on a network thread of the library (a small
// fixed pool of epoll loops serves every object, whatever its descriptor numbers); none runs any more
// once Cleanup, Stop, VideoStop or AudioStop (for its devices) has returned, unless that call was made
// from inside one. The object must not be destroyed from inside one of its own events.

#include <memory>
#include <string>

// A text of the library's interface.
class CPGCPPString {
  public:
    CPGCPPString() = default;
    explicit CPGCPPString(const char* text) : text_(text ? text : "") {}
    void Append(const char* text) {
        if (text) text_ += text;
    }
    const char* CStr() const { return text_.c_str(); }
    // True when equal to `text`.
    bool operator==(const char* text) const { return text && text_ == text; }

  private:
    std::string text_;
};

// The receiver of an object's events (action, data, peer):
//   "Login"      data "0" logged in (also after the relay came back), else why the login failed
//   "Logout"     the relay connection was lost (the object tries again by itself)
//   "SvrNotify"  data "(User){sender}(Msg){text}", the sender as the relay names it; peer the sender
//                (retained messages are never delivered)
//   "Offline"    the session's peer left the relay; peer its id
class IPGCppLiveEvent {
  public:
    virtual void onEvent(const CPGCPPString& action, const CPGCPPString& data, const CPGCPPString& peer) = 0;

  protected:
    ~IPGCppLiveEvent() = default;
};

class CPGCppLive {
  public:
    CPGCppLive();
    ~CPGCppLive();
    CPGCppLive(const CPGCppLive&) = delete;
    CPGCppLive& operator=(const CPGCppLive&) = delete;

    // The receiver stays the caller's; null stops the events.
    void SetEventProc(IPGCppLiveEvent* receiver);

    // Logs in as `user` to the relay at `server` ("host:port"; every address a host name resolves to is
    // tried in turn) and waits for its answer: 5 s in all, or until a Cleanup of another thread ends the
    // login (0, no event).
    // `password`, when not empty, is sent with `user` as the relay account. The parameter texts select
    // the external devices: init "(VideoOutExtCmp){1}(AudioInExternal){1}(AudioOutExternal){1}", video
    // "(ViewID){n}", audio "(MicNo){n}(SpeakerNo){n}". Non-zero when logged in; a refused, failed or
    // unanswered login is reported as the event "Login" with the reason and gives 0. `mode`, `relay`
    // and `p2pTryTime` are accepted for the interface's sake; media always goes through the relay.
    unsigned InitializeEx(int mode, const char* user, const char* password, const char* server,
                          const char* relay, int p2pTryTime, const char* initParam, const char* videoParam,
                          const char* audioParam);
    // Ends the session, or a login under way, and logs out (the peers see this object offline). Never
    // waits for the relay.
    void Cleanup();

    // Opens the media session with `peer` (replacing one with another peer). Non-zero when logged in
    // and the id is valid.
    unsigned Start(const char* peer);
    // Ends the session: its devices are closed.
    void Stop();
    // Open the session's external devices: video out; audio out and audio in. Non-zero when a session
    // is open.
    unsigned VideoStart();
    void VideoStop();
    unsigned AudioStart();
    void AudioStop();

    // "Forward?(User){id}(Msg){text}": sends the text to the peer `id` through the relay, which hands
    // it over as "SvrNotify". Non-zero when sent.
    unsigned SvrRequest(const char* request);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// External output and input devices, one set for the process. `open` gets the device number that the
// parameter texts named and returns the id with which the library calls the other entries (negative:
// not opened).
extern "C" {

struct PgDevVideoOutCallback {
    int (*open)(unsigned devNo);
    void (*close)(int devId);
    // One H.264 access unit led by 00 00 00 01; format 0.
    void (*image)(int devId, const void* data, unsigned size, unsigned format);
    void (*spare)(int devId);
};

struct PgDevAudioOutCallback {
    int (*open)(unsigned devNo, unsigned sampleBits, unsigned sampleRate, unsigned channels,
                unsigned packBytes);
    void (*close)(int devId);
    // PCM of the peer; returns the bytes taken.
    int (*play)(int devId, const void* data, unsigned size);
};

struct PgDevAudioInCallback {
    int (*open)(unsigned devNo, unsigned sampleBits, unsigned sampleRate, unsigned channels,
                unsigned packBytes);
    void (*close)(int devId);
};

// Copies the table; null removes it. Objects that already opened a device close it through the table
// they opened it with.
void pgDevVideoOutSetCallback(const PgDevVideoOutCallback* table);
void pgDevAudioOutSetCallback(const PgDevAudioOutCallback* table);
void pgDevAudioInSetCallback(const PgDevAudioInCallback* table);

// A recorded piece of the audio-in device `devNo` (16-bit PCM, 8 kHz): sent to the peer of the
// session whose audio-in device it is. 0 sent; -1 no such open device or not sent.
int pgDevAudioInRecordProc(unsigned devNo, const void* data, unsigned size, unsigned reserved1,
                           unsigned reserved2);
// The audio-out device `devNo` has played `totalBytes` since it was opened.
void pgDevAudioOutPlayedProc(unsigned devNo, unsigned totalBytes, unsigned reserved);
// The last total reported for `devNo` since its audio-out device was opened (0 when none).
unsigned pgDevAudioOutPlayedTotal(unsigned devNo);

// Audio converters: a bounded PCM buffer that hands out pieces of `pieceBytes` (1..2048). `direction`
// 0 in, 1 out; `codec` 0 (PCM). A handle is positive and never given out twice; -1 for bad arguments.
int pgDevAudioConvertAlloc(int direction, int codec, int sampleRate, int pieceBytes);
void pgDevAudioConvertFree(int handle);
// Takes the whole block or nothing: its length, 0 when it does not fit or is empty, -1 bad handle.
int pgDevAudioConvertPush(int handle, int flags, const void* data, unsigned size);
// One piece when one is buffered and `size` holds it: its length; else 0; -1 bad handle.
int pgDevAudioConvertPopS(int handle, void* buffer, unsigned size);

}  // extern "C"
