// The intercom talk plug-in: one process-wide ITalkRender object. Each logged-in render id has one
// session: a UDP socket toward its intercom device (the address the gateway passes to login, the
// control port from IntercomTalk.ini next to this file). One I/O thread serves every session: it reads
// the devices' control messages and RTP, sends heartbeats and times out unanswered calls, and calls the
// gateway's sink without holding the plug-in's lock. After logout returns, no callback of that session
// runs (unless logout was called from inside one).

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "intercomtalk/protocol.h"
#include "platform/ini.h"
#include "platform/sync/mutex.h"
#include "talk/talk_render.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds of the steady clock. Only differences between two readings are used, so its epoch
// does not matter, and heartbeats and call timeouts do not move when the wall clock is changed.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Defaults used when IntercomTalk.ini is absent or a key is out of range. readSettings fills it
// once inside init, before the I/O thread starts, so later readers take no lock.
struct Settings {
    int controlPort = intercom::kDefaultControlPort;
    // Interval between heartbeats. timers reports Offline for a device unheard for three
    // intervals, which is 30000 ms with this default.
    int heartbeatMs = 10000;
    // Wait for the device's registerAck in login, and between register repeats (a quarter of it).
    int answerMs = 2000;
    // A call the device leaves unanswered this long is cancelled.
    int callTimeoutMs = 30000;
};

// The plug-in's one lock: its session table and every session's state. Never held while the sink runs.
platform::Mutex g_mutex;
// Never destroyed: the detached I/O thread may still signal it while the process runs its exit handlers.
platform::CondVar& g_changed = *new platform::CondVar;

// Registering lasts until the device's registerAck. From Idle, reqTalk moves to CallingOut and the
// device's call to RingingIn. CallingOut becomes Talking on the device's accept, and RingingIn
// does so on acceptTalk. Refuse, busy, cancel, bye, stopTalk and the call timeout bring the
// session back to Idle.
enum class State { Registering, Idle, CallingOut, RingingIn, Talking };

// One logged-in render id, held through shared_ptr by the table, by the I/O thread's per-round
// snapshot and by pending events. Its socket stays open until the last holder lets go, even after
// logout has erased it from the table.
struct Session {
    explicit Session(std::string id) : renderId(std::move(id)) {}
    ~Session() {
        if (fd >= 0) close(fd);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::string renderId;
    // device and fd are set by login before the session enters the table and never change
    // afterwards. That is why they carry no GUARDED_BY and sendAudio reads them without the lock.
    sockaddr_in device{};
    int fd = -1;
    std::string deviceId GUARDED_BY(g_mutex);
    std::string remoteId GUARDED_BY(g_mutex);
    State state GUARDED_BY(g_mutex) = State::Registering;
    // Set once, by logout or by a failed login. From then on dispatch skips the session's
    // callbacks, and handleControl and timers leave it alone.
    bool closed GUARDED_BY(g_mutex) = false;
    bool offline GUARDED_BY(g_mutex) = false;
    // Time of the last datagram of any kind from the device. It stays 0 until the first one, so
    // timers never reports Offline for a device that was never heard.
    std::int64_t lastHeard GUARDED_BY(g_mutex) = 0;
    // Time of the last register or heartbeat only, not of other control messages; it paces both
    // repeats in timers.
    std::int64_t lastSent GUARDED_BY(g_mutex) = 0;
    std::int64_t callStarted GUARDED_BY(g_mutex) = 0;
};

using SessionPtr = std::shared_ptr<Session>;

// The folder this plug-in was loaded from.
std::string ownFolder() {
    Dl_info info{};
    // dladdr on a function of this module names the shared object that holds it. On failure the
    // empty result makes readSettings keep the defaults, and a file name with no slash means the
    // current folder.
    if (dladdr(reinterpret_cast<void*>(&nowMs), &info) == 0 || !info.dli_fname) return {};
    std::string path = info.dli_fname;
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Compares only the IPv4 address and port, both in network byte order, so a datagram from another
// port of the same host does not match.
bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Empty indentation makes the writer emit one compact line, so each control message fits in a
// single datagram.
std::string toText(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

class IntercomTalk final : public ITalkRender {
  public:
    int init() override;
    int setCallBack(ITalkCallBack* sink) override;
    int login(const char* renderId, const char* serverAddr) override;
    int logout(const char* renderId) override;
    int reqTalk(const char* renderId, const char* remoteId, const char* tag) override;
    int stopTalk(const char* renderId) override;
    int acceptTalk(const char* renderId, const char* remoteId, const char* tag) override;
    int refuseTalk(const char* renderId, const char* remoteId, const char* tag) override;
    int sendAudio(const char* renderId, int channel, const char* data, int len) override;
    int sendVideo(const char*, int, const char*, int) override { return -1; }
    int reserved(const char*, const char*, int, int) override { return -1; }

  private:
    // A sink notification gathered while g_mutex is held and delivered after it is released. word
    // points to a string literal, and session keeps the session alive until delivery.
    struct Event {
        SessionPtr session;
        const char* word;
        std::string deviceId;
        long status = 0;
    };

    // The answer to a call of the device.
    int answer(const char* renderId, const char* remoteId, bool accept);
    // Formats into 1024 bytes and truncates anything longer. Without a sink the line is dropped,
    // so readSettings' warnings during init reach nobody unless setCallBack was called first.
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void readSettings();
    void ioLoop();
    void readSession(const SessionPtr& s, std::vector<Event>& events);
    void handleControl(const SessionPtr& s, const char* data, std::size_t len, std::vector<Event>& events);
    void timers(const std::vector<SessionPtr>& list, std::vector<Event>& events);
    // Sends one control message; the caller holds g_mutex or owns the session alone.
    void sendControl(const Session& s, const char* type, const std::string& from = {},
                     const std::string& to = {});
    void deliver(std::vector<Event>& events);
    // Runs `call` unless the session was logged out meanwhile; logout waits for it to end.
    template <class F>
    void dispatch(const SessionPtr& s, F call);
    SessionPtr find(const char* renderId) REQUIRES(g_mutex);
    void wake();

    std::once_flag started_;
    // Written once by init, read by every operation.
    std::atomic<int> startResult_{-1};
    Settings settings_;
    std::atomic<ITalkCallBack*> sink_{nullptr};
    int wakeFd_ = -1;
    std::thread io_;
    // Lets logout tell when it runs on the I/O thread, that is, inside a callback. Waiting for the
    // dispatch to end there would mean waiting on itself.
    std::thread::id ioId_;

    std::map<std::string, SessionPtr> sessions_ GUARDED_BY(g_mutex);
    // The session whose callback the I/O thread runs, or null.
    const Session* dispatching_ GUARDED_BY(g_mutex) = nullptr;
};

void IntercomTalk::log(const char* format, ...) {
    ITalkCallBack* sink = sink_.load();
    if (!sink) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    sink->OnLogOut(text);
}

void IntercomTalk::readSettings() {
    const std::string folder = ownFolder();
    const std::string path = folder + "/" + intercom::kSettingsFile;
    struct stat st {};
    if (folder.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // Reads one integer key. A value outside [lo, hi] is logged and replaced by the default; for
    // example, control_port = 70000 yields 5062.
    auto value = [&](const char* key, int def, int lo, int hi) {
        int v = platform::ini::getInt(path, intercom::kSettingsSection, key, def);
        if (v < lo || v > hi) {
            log("IntercomTalk: %s = %d out of range, %d used", key, v, def);
            return def;
        }
        return v;
    };
    settings_.controlPort = value("control_port", settings_.controlPort, 1, 65535);
    settings_.heartbeatMs = value("heartbeat_ms", settings_.heartbeatMs, 100, 3600000);
    settings_.answerMs = value("answer_ms", settings_.answerMs, 100, 60000);
    settings_.callTimeoutMs = value("call_timeout_ms", settings_.callTimeoutMs, 100, 600000);
}

// call_once runs the start for the first caller only, and later callers get its stored result. If
// the start throws, call_once leaves the flag unset so a later init tries again, and the catch
// turns the exception into -1.
int IntercomTalk::init() {
    try {
        std::call_once(started_, [this] {
            readSettings();
            wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (wakeFd_ < 0) return;
            // Lives as long as the process, as the object does.
            // A plain thread: platform::Thread's thread-local crash stack would live in this module's
            // dynamic TLS, which LeakSanitizer's tracer cannot walk in a dlopened library.
            io_ = std::thread([this] { ioLoop(); });
            ioId_ = io_.get_id();
            // Nothing joins the thread. The object is never deleted, and the loop ends only on an
            // exception.
            io_.detach();
            startResult_ = 0;
        });
        return startResult_;
    } catch (...) {
        return -1;
    }
}

int IntercomTalk::setCallBack(ITalkCallBack* sink) {
    sink_.store(sink);
    return 0;
}

// A null renderId means no session instead of a map lookup on a null string.
SessionPtr IntercomTalk::find(const char* renderId) {
    if (!renderId) return nullptr;
    auto it = sessions_.find(renderId);
    return it == sessions_.end() ? nullptr : it->second;
}

// Writing to the eventfd adds 1 to its counter and makes it readable. This ends the I/O thread's
// poll early, so it rebuilds its socket list and rechecks timers.
void IntercomTalk::wake() {
    std::uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) < 0) {
        // The counter is already non-zero: the thread wakes anyway.
    }
}

// Only register carries renderId, and from and to are added only when non-empty. The send result
// is ignored: register repeats, heartbeats and the call timeout cover lost datagrams.
void IntercomTalk::sendControl(const Session& s, const char* type, const std::string& from,
                               const std::string& to) {
    Json::Value v;
    v["type"] = type;
    if (std::strcmp(type, intercom::kRegister) == 0) v["renderId"] = s.renderId;
    if (!from.empty()) v["from"] = from;
    if (!to.empty()) v["to"] = to;
    const std::string text = toText(v);
    sendto(s.fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&s.device),
           sizeof s.device);
}

int IntercomTalk::login(const char* renderId, const char* serverAddr) {
    try {
        if (!renderId || !*renderId) return -1;
        if (startResult_ != 0) return -1;
        sockaddr_in device{};
        device.sin_family = AF_INET;
        device.sin_port = htons(static_cast<std::uint16_t>(settings_.controlPort));
        if (!serverAddr || inet_pton(AF_INET, serverAddr, &device.sin_addr) != 1) {
            log("IntercomTalk login %s: no device address", renderId);
            return -1;
        }
        {
            platform::MutexLock lock(g_mutex);
            // This first check keeps an already logged-in render id from getting a second socket,
            // and returns 1, the contract's "already logged in".
            if (find(renderId)) return 1;
        }
        auto s = std::make_shared<Session>(renderId);
        s->device = device;
        // Binding to port 0 gives each session its own ephemeral local port. On failure the local
        // shared_ptr is the only holder, so the destructor closes any fd that was made.
        s->fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        if (s->fd < 0 || bind(s->fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
            log("IntercomTalk login %s: no socket (%s)", renderId, std::strerror(errno));
            return -1;
        }
        std::string deviceId;
        bool registered = false;
        {
            platform::MutexLock lock(g_mutex);
            // Checked again under the same lock as the insert, because another login of the same
            // id may have finished while the socket was being made.
            if (find(renderId)) return 1;
            sessions_[renderId] = s;
            s->lastSent = nowMs();
            sendControl(*s, intercom::kRegister);
            // The I/O thread's current poll list lacks the new socket. Waking it makes the next
            // round include the socket, so the registerAck can be read.
            wake();
            // Waits up to answerMs (2000 ms by default) while timers repeat register every
            // answerMs/4 and handleControl's registerAck notifies g_changed. A logout during the
            // wait sets closed and also ends it.
            const auto until = Clock::now() + std::chrono::milliseconds(settings_.answerMs);
            while (!s->closed && s->state == State::Registering && Clock::now() < until)
                g_changed.waitUntil(lock, until);
            registered = !s->closed && s->state != State::Registering;
            // A timed-out login removes its own entry. When closed is already set, logout has
            // removed it instead.
            if (!registered && !s->closed) {
                sessions_.erase(renderId);
                s->closed = true;
            }
            deviceId = s->deviceId;
        }
        // Lets the I/O thread rebuild its list, dropping a session erased above.
        wake();
        ITalkCallBack* sink = sink_.load();
        if (!registered) {
            log("IntercomTalk login %s: the device at %s did not answer", renderId, serverAddr);
            // The sink is called only after the lock is released; status 1 means failure, with no
            // device id.
            if (sink) sink->OnMsgCallback(renderId, nullptr, 1, "Login", nullptr);
            return -1;
        }
        log("IntercomTalk login %s: device %s registered", renderId, deviceId.c_str());
        if (sink) sink->OnMsgCallback(renderId, deviceId.c_str(), 0, "Login", nullptr);
        return 0;
    } catch (...) {
        return -1;
    }
}

int IntercomTalk::logout(const char* renderId) {
    try {
        SessionPtr s;
        std::string deviceId;
        {
            platform::MutexLock lock(g_mutex);
            s = find(renderId);
            if (!s) return -1;
            sessions_.erase(s->renderId);
            s->closed = true;
            // Ends whatever call the session is in with the matching message before unregister.
            // Setting Idle afterwards means no other path will send these messages again.
            if (s->state == State::CallingOut) sendControl(*s, intercom::kCancel);
            if (s->state == State::RingingIn) sendControl(*s, intercom::kRefuse);
            if (s->state == State::Talking) sendControl(*s, intercom::kBye);
            sendControl(*s, intercom::kUnregister);
            s->state = State::Idle;
            deviceId = s->deviceId;
            // Waits while the I/O thread runs a callback of this session, so none runs after
            // return. When called from that thread, inside a callback, it does not wait.
            if (std::this_thread::get_id() != ioId_)
                while (dispatching_ == s.get()) g_changed.wait(lock);
        }
        wake();
        log("IntercomTalk logout %s", s->renderId.c_str());
        if (ITalkCallBack* sink = sink_.load())
            sink->OnMsgCallback(s->renderId.c_str(), deviceId.empty() ? nullptr : deviceId.c_str(), 0,
                                "Logout", nullptr);
        return 0;
    } catch (...) {
        return -1;
    }
}

int IntercomTalk::reqTalk(const char* renderId, const char* remoteId, const char* tag) {
    try {
        // The tag is only checked for null; the call sent to the device does not carry it.
        if (!remoteId || !tag) return -1;
        platform::MutexLock lock(g_mutex);
        SessionPtr s = find(renderId);
        if (!s) return -1;
        // -2 separates a session that is busy or still registering from an unknown one (-1).
        if (s->state != State::Idle) return -2;
        s->state = State::CallingOut;
        s->remoteId = remoteId;
        s->callStarted = nowMs();
        // The call names this render id as caller and remoteId as callee, and callStarted starts
        // the timeout checked in timers.
        sendControl(*s, intercom::kCall, s->renderId, remoteId);
        return 0;
    } catch (...) {
        return -1;
    }
}

int IntercomTalk::stopTalk(const char* renderId) {
    try {
        platform::MutexLock lock(g_mutex);
        SessionPtr s = find(renderId);
        if (!s) return -1;
        if (s->state == State::CallingOut) sendControl(*s, intercom::kCancel);
        if (s->state == State::RingingIn) sendControl(*s, intercom::kRefuse);
        if (s->state == State::Talking) sendControl(*s, intercom::kBye);
        // A Registering session stays Registering, so timers keep repeating register. On an Idle
        // session nothing is sent and 0 is still returned.
        if (s->state != State::Registering) s->state = State::Idle;
        return 0;
    } catch (...) {
        return -1;
    }
}

int IntercomTalk::acceptTalk(const char* renderId, const char* remoteId, const char*) {
    return answer(renderId, remoteId, true);
}

int IntercomTalk::refuseTalk(const char* renderId, const char* remoteId, const char*) {
    return answer(renderId, remoteId, false);
}

// remoteId is only checked for presence. Any state other than RingingIn gets -1, including a call
// the device has already cancelled.
int IntercomTalk::answer(const char* renderId, const char* remoteId, bool accept) {
    try {
        platform::MutexLock lock(g_mutex);
        SessionPtr s = find(renderId);
        if (!s || !remoteId || s->state != State::RingingIn) return -1;
        s->state = accept ? State::Talking : State::Idle;
        sendControl(*s, accept ? intercom::kAccept : intercom::kRefuse);
        return 0;
    } catch (...) {
        return -1;
    }
}

int IntercomTalk::sendAudio(const char* renderId, int, const char* data, int len) {
    try {
        // Only whole RTP packets of 12 to 1500 bytes pass; for example, len 1501 or a 10-byte
        // buffer returns -1.
        if (!data || len <= 0 || static_cast<std::size_t>(len) > intercom::kMaxDatagram) return -1;
        if (!intercom::isRtp(reinterpret_cast<const unsigned char*>(data), static_cast<std::size_t>(len)))
            return -1;
        SessionPtr s;
        {
            platform::MutexLock lock(g_mutex);
            s = find(renderId);
            if (!s || s->state != State::Talking) return -1;
        }
        // Sent without the lock, because fd and device never change after login. The held
        // SessionPtr keeps the socket open if logout runs meanwhile.
        sendto(s->fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&s->device), sizeof s->device);
        return 0;
    } catch (...) {
        return -1;
    }
}

template <class F>
void IntercomTalk::dispatch(const SessionPtr& s, F call) {
    {
        platform::MutexLock lock(g_mutex);
        // A session closed by logout gets no more callbacks. dispatching_ is set under the lock,
        // and it is what logout waits on.
        if (s->closed) return;
        dispatching_ = s.get();
    }
    call();
    platform::MutexLock lock(g_mutex);
    dispatching_ = nullptr;
    // Wakes a logout waiting for this dispatch to end. A login waiting on the same condition
    // variable simply rechecks its condition.
    g_changed.notifyAll();
}

// Each event goes through dispatch, so a logout after the event was gathered suppresses it. The
// batch is emptied for reuse.
void IntercomTalk::deliver(std::vector<Event>& events) {
    for (auto& e : events) {
        dispatch(e.session, [&] {
            if (ITalkCallBack* sink = sink_.load())
                sink->OnMsgCallback(e.session->renderId.c_str(),
                                    e.deviceId.empty() ? nullptr : e.deviceId.c_str(), e.status, e.word,
                                    nullptr);
        });
    }
    events.clear();
}

// Parses outside the lock; every state check and change happens under it.
void IntercomTalk::handleControl(const SessionPtr& s, const char* data, std::size_t len,
                                 std::vector<Event>& events) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value v;
    std::string errors;
    if (!reader->parse(data, data + len, &v, &errors) || !v.isObject() || !v["type"].isString()) {
        log("IntercomTalk %s: a datagram of %zu bytes that is no message", s->renderId.c_str(), len);
        return;
    }
    const std::string type = v["type"].asString();
    const std::string from = v["from"].isString() ? v["from"].asString() : std::string();
    platform::MutexLock lock(g_mutex);
    // A datagram read before logout but handled after it changes nothing.
    if (s->closed) return;
    auto event = [&](const char* word, const std::string& deviceId) {
        events.push_back({s, word, deviceId, 0});
    };
    // Taken before any state change: the call's remote id once one was set, else the device id
    // from registerAck. remoteId is not cleared on the return to Idle, so it keeps the last call's
    // value.
    const std::string peer = s->remoteId.empty() ? s->deviceId : s->remoteId;
    // The device may answer several of the repeated registers; only the first answer while
    // Registering counts.
    if (type == intercom::kRegisterAck) {
        if (s->state == State::Registering) {
            s->deviceId = v["deviceId"].isString() ? v["deviceId"].asString() : std::string();
            s->state = State::Idle;
            g_changed.notifyAll();
        }
    } else if (type == intercom::kHeartbeatAck) {
        // Being heard is all it says.
    } else if (type == intercom::kCall) {
        // A call that arrives while registering, during another call, or without from gets busy
        // and raises no event.
        if (s->state != State::Idle || from.empty()) {
            sendControl(*s, intercom::kBusy);
            return;
        }
        s->state = State::RingingIn;
        s->remoteId = from;
        event("calling", from);
    } else if (s->state == State::CallingOut && type == intercom::kAccept) {
        s->state = State::Talking;
        event("accept", peer);
    } else if (s->state == State::CallingOut && type == intercom::kRefuse) {
        s->state = State::Idle;
        event("refuse", peer);
    } else if (s->state == State::CallingOut && type == intercom::kBusy) {
        s->state = State::Idle;
        event("busying", peer);
    } else if (s->state == State::RingingIn && type == intercom::kCancel) {
        s->state = State::Idle;
        event("cancel", peer);
    } else if ((s->state == State::Talking || s->state == State::RingingIn) && type == intercom::kBye) {
        s->state = State::Idle;
        event("bye", peer);
    }
}

void IntercomTalk::readSession(const SessionPtr& s, std::vector<Event>& events) {
    // One byte beyond the largest datagram, so a longer datagram shows up as len 1501 and is
    // skipped instead of passing truncated.
    unsigned char buf[intercom::kMaxDatagram + 1];
    // A bounded batch per wake-up, so one busy device does not starve the others.
    for (int n = 0; n < 64; ++n) {
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t len = recvfrom(s->fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        // The socket is nonblocking, so an empty queue or any error ends the batch.
        if (len < 0) return;
        // Only the session's own device is heard; longer datagrams than a packet are no message of it.
        if (!sameAddress(from, s->device) || static_cast<std::size_t>(len) > intercom::kMaxDatagram) continue;
        const auto size = static_cast<std::size_t>(len);
        std::string deviceId;
        {
            platform::MutexLock lock(g_mutex);
            s->lastHeard = nowMs();
            s->offline = false;
            // Control text starts with '{' (0x7B), whose top two bits are 01, so isRtp tells it
            // apart from RTP version 2.
            if (intercom::isRtp(buf, size)) {
                // RTP outside Talking, or after logout, is dropped, though it has still counted as
                // hearing the device.
                if (s->closed || s->state != State::Talking) continue;
                deviceId = s->remoteId.empty() ? s->deviceId : s->remoteId;
            }
        }
        if (!intercom::isRtp(buf, size)) {
            handleControl(s, reinterpret_cast<const char*>(buf), size, events);
            continue;
        }
        const int pt = intercom::rtpPayloadType(buf);
        long type = pt == intercom::kAudioPayloadType   ? TALK_DATA_RTP_AUDIO
                    : pt == intercom::kVideoPayloadType ? TALK_DATA_RTP_VIDEO
                                                        : -1;
        // Payload types other than 8 (audio) and 96 (video) are dropped.
        if (type < 0) continue;
        // Control events gathered earlier in this batch reach the sink before this media, so the
        // sink sees them in arrival order.
        deliver(events);
        dispatch(s, [&] {
            if (ITalkCallBack* sink = sink_.load())
                sink->OnDataCallback(s->renderId.c_str(), reinterpret_cast<const char*>(buf),
                                     static_cast<long>(size), deviceId.c_str(), type);
        });
    }
}

// One pass under the lock over the I/O thread's snapshot; sessions closed since the snapshot are
// skipped.
void IntercomTalk::timers(const std::vector<SessionPtr>& list, std::vector<Event>& events) {
    const std::int64_t now = nowMs();
    platform::MutexLock lock(g_mutex);
    for (const auto& s : list) {
        if (s->closed) continue;
        if (s->state == State::Registering) {
            // With answerMs at 2000, a register goes out every 500 ms, about four within login's
            // wait.
            if (now - s->lastSent >= settings_.answerMs / 4) {
                s->lastSent = now;
                sendControl(*s, intercom::kRegister);
            }
            continue;
        }
        if (now - s->lastSent >= settings_.heartbeatMs) {
            s->lastSent = now;
            sendControl(*s, intercom::kHeartbeat);
        }
        // Reported once per silence: offline stays set until readSession hears the device again.
        if (!s->offline && s->lastHeard > 0 &&
            now - s->lastHeard > 3 * static_cast<std::int64_t>(settings_.heartbeatMs)) {
            s->offline = true;
            events.push_back({s, "Offline", s->deviceId, 0});
        }
        // An unanswered outgoing call is cancelled to the device and reported to the gateway as
        // "cancel" with the callee's id.
        if (s->state == State::CallingOut && now - s->callStarted > settings_.callTimeoutMs) {
            sendControl(*s, intercom::kCancel);
            s->state = State::Idle;
            events.push_back({s, "cancel", s->remoteId, 0});
        }
    }
}

void IntercomTalk::ioLoop() {
    try {
        std::vector<SessionPtr> list;
        std::vector<pollfd> fds;
        std::vector<Event> events;
        for (;;) {
            list.clear();
            {
                platform::MutexLock lock(g_mutex);
                // Copied under the lock and polled without it. A session logged in or out
                // meanwhile is taken up in the next round, which wake starts at once.
                for (auto& [id, s] : sessions_) list.push_back(s);
            }
            fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
            for (auto& s : list) fds.push_back(pollfd{s->fd, POLLIN, 0});
            // The poll timeout is at most 100 ms, so timers run often; with answer_ms at its
            // minimum of 100 it is 25 ms, matching the register repeat.
            int tick = std::min(100, settings_.answerMs / 4);
            // A poll failure other than a signal skips reading and timers and starts a new round.
            if (poll(fds.data(), fds.size(), tick) < 0 && errno != EINTR) continue;
            if (fds[0].revents & POLLIN) {
                std::uint64_t n;
                // Reading the eventfd resets its counter to zero, so the next poll blocks again
                // until the next wake.
                if (read(wakeFd_, &n, sizeof n) < 0) {
                    // Nothing to drain.
                }
            }
            for (std::size_t i = 0; i < list.size(); ++i) {
                // fds[0] is the eventfd, so session i sits at i + 1.
                if (fds[i + 1].revents & POLLIN) readSession(list[i], events);
                // Delivered after each session's read, so one session's events do not wait behind
                // the reads of the others.
                deliver(events);
            }
            timers(list, events);
            deliver(events);
        }
    } catch (...) {
        log("IntercomTalk: the I/O thread ended on an error");
    }
}

}  // namespace

// The function-local static is made once even with concurrent callers, so every device gets the
// same object. If the allocation throws, null is returned.
TALK_PLUGIN_EXPORT ITalkRender* CreateIntercomTalk() {
    try {
        // One object for every device, never deleted: its sessions are told apart by render id.
        static IntercomTalk* instance = new IntercomTalk;
        return instance;
    } catch (...) {
        return nullptr;
    }
}
