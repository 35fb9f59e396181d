#pragma once
// One talk slot of RelayTalk: a live-media object logged in under the slot's render id, the words it
// forwards to peers, the events it reports to the gateway's sink, and the external devices through
// which the library hands it the peer's media and takes the local audio.

#include <atomic>
#include <string>
#include <thread>

#include "livemedia/pg_live.h"
#include "platform/sync/mutex.h"

namespace relaytalk {

inline constexpr int kSlots = 1024;
// A line of talkLog, terminating zero included.
inline constexpr int kLogLine = 2048;

// Guards the manager's logged-in map and cursor and every slot's render and remote ids.
extern platform::Mutex g_slotMutex;

class RenderObj : public IPGCppLiveEvent {
  public:
    RenderObj();
    RenderObj(const RenderObj&) = delete;
    RenderObj& operator=(const RenderObj&) = delete;

    // On the library's threads.
    void onEvent(const CPGCPPString& action, const CPGCPPString& data, const CPGCPPString& peer) override;
    virtual int loginServer(const char* renderId, const char* serverAddr, unsigned devNo);
    virtual int logoutServer();
    virtual int callPeer(const char* remoteId, const char* unused = nullptr);
    virtual int stopMedia();
    virtual int startTalk(const char* remoteId, const char* unused = nullptr);
    virtual int cancelTalk(const char* remoteId, const char* unused = nullptr);
    int forwardMsg(const char* msg, const char* remoteId);

    // The slot's taken mark.
    bool isFree() const REQUIRES(g_slotMutex) { return renderId_.empty(); }
    const std::string& renderId() const REQUIRES(g_slotMutex) { return renderId_; }
    void take(const std::string& id) REQUIRES(g_slotMutex) { renderId_ = id; }
    void release() REQUIRES(g_slotMutex) { renderId_.clear(); }

    unsigned devNo() const { return devNo_.load(); }
    int audioInConverter() const { return audioInConv_.load(); }
    bool loggedIn() const { return loggedIn_.load(); }
    int playCount() const { return playCount_.load(); }

    // The device callbacks' work (device number already checked).
    void startAudioOut();
    void stopAudioOut();
    int playAudio(const void* data, unsigned size);
    void openAudioIn();
    void closeAudioIn();
    void showImage(const void* data, unsigned size);

    friend void AudioOutputThreadProc(RenderObj* render);

  private:
    // Copies the ids into fixed buffers (no allocation on the media paths); false while the slot is free.
    bool ids(char (&render)[128], char (&remote)[128]) const EXCLUDES(g_slotMutex);
    void report(const char* deviceId, long status, const char* msg) EXCLUDES(g_slotMutex);

    // Serialises the starts and ends of login and logout of this slot; never held while the library
    // waits for the relay.
    platform::Mutex opMutex_;
    platform::CondVar loginEnded_;
    // A login is in the library; a logout came meanwhile.
    bool loginRunning_ GUARDED_BY(opMutex_) = false;
    bool logoutCame_ GUARDED_BY(opMutex_) = false;
    std::atomic<bool> loggedIn_{false};
    std::string renderId_ GUARDED_BY(g_slotMutex);
    std::string remoteId_ GUARDED_BY(g_slotMutex);
    std::atomic<unsigned> devNo_{0};
    std::atomic<int> audioInConv_{0};
    std::atomic<int> audioOutConv_{0};
    std::atomic<int> lastPlaySize_{0};
    CPGCppLive live_;
    // A plain thread: platform::Thread's thread-local crash stack lives in this module's dynamic TLS,
    // which LeakSanitizer cannot walk in a dlopen'ed library.
    platform::Mutex outMutex_;
    std::thread outThread_ GUARDED_BY(outMutex_);
    std::atomic<int> running_{0};
    std::atomic<int> playCount_{0};
};

void AudioOutputThreadProc(RenderObj* render);

// "{...}" of `text`: which 0 the first pair, 1 the last; empty when there is none.
std::string getBraceText(const std::string& text, int which);

// One line to the sink's log: local time, a blank, the formatted text, cut to kLogLine - 1
// characters. 1 for a null format, else 0.
int talkLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The device callbacks (the entries of the three tables) and their registration by init. A device
// number outside 1..kSlots names no slot and is ignored.
int videoOutOpen(unsigned devNo);
void videoOutClose(int devId);
void videoOutImage(int devId, const void* data, unsigned size, unsigned format);
void videoOutSpare(int devId);
int audioOutOpen(unsigned devNo, unsigned sampleBits, unsigned sampleRate, unsigned channels,
                 unsigned packBytes);
void audioOutClose(int devId);
int audioOutPlay(int devId, const void* data, unsigned size);
int audioInOpen(unsigned devNo, unsigned sampleBits, unsigned sampleRate, unsigned channels,
                unsigned packBytes);
void audioInClose(int devId);
void registerDeviceCallbacks();

}  // namespace relaytalk
