#include "core/local/local_signal.h"

#include <arpa/inet.h>

#include <deque>

#include "platform/log.h"
#include "platform/time.h"

namespace zvmg {

// What the managers hold of the socket. Closing it waits for a send under way and refuses every later
// one, so once stop has closed it nothing more reaches the socket, whoever still holds the gate.
class SendGate : public ISend {
  public:
    explicit SendGate(std::shared_ptr<ISend> target) : target_(std::move(target)) {}

    int sendData(const char* data, int len, const char* ip, int port) override EXCLUDES(mutex_) {
        platform::MutexLock lock(mutex_);
        return target_ ? target_->sendData(data, len, ip, port) : -1;
    }
    void close() EXCLUDES(mutex_) {
        platform::MutexLock lock(mutex_);
        target_.reset();
    }

  private:
    platform::Mutex mutex_;
    std::shared_ptr<ISend> target_ GUARDED_BY(mutex_);
};

std::string heartBeatReplyText(const std::string& msgId) {
    return "{msgId:" + msgId + ",cmd:heartBeat,msgType:resp";
}

bool isLoopbackIp(const std::string& ip) {
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
    return (ntohl(a.s_addr) >> 24) == 127;
}

LocalSignal& LocalSignal::getInstance() {
    // Never destroyed: the managers may still hold its gate while the process exits.
    static LocalSignal* instance = new LocalSignal();
    return *instance;
}

LocalSignal::LocalSignal() : LocalSignal(Timings{}) {}

LocalSignal::LocalSignal(Timings timings)
    : timings_(timings),
      queue_({.capacity = timings.queueLimit,
              .policy = platform::DropPolicy::RefuseNew,
              .name = "local signal message queue",
              .logInterval = timings.logInterval}) {}

LocalSignal::~LocalSignal() {
    stop();
}

void LocalSignal::setManagers(Managers managers) {
    platform::MutexLock lock(mutex_);
    managers_ = std::move(managers);
}

LocalSignal::Managers LocalSignal::managers() {
    platform::MutexLock lock(mutex_);
    return managers_;
}

int LocalSignal::localPort() {
    platform::MutexLock life(lifeMutex_);
    return socket_ ? socket_->getLocalPort() : 0;
}

int LocalSignal::start(const char* ip, int port) {
    if (port <= 0) return -1;
    std::shared_ptr<SendGate> gate;
    {
        platform::MutexLock life(lifeMutex_);
        if (socket_) return -2;
        auto socket = std::make_shared<UdpSocket>();
        socket->setRecvNotify(this);
        if (socket->open(ip, port) != 0) {
            socket->setRecvNotify(nullptr);
            return -3;
        }
        socket->getLocalAddress();
        socket_ = socket;
        gate = std::make_shared<SendGate>(socket);
        {
            platform::MutexLock lock(mutex_);
            gate_ = gate;
        }
        startThread();
    }
    Managers m = managers();
    if (m.liveView) m.liveView->setUdpSocket(gate);
    if (m.videoTalk) m.videoTalk->setUdpSocket(gate);
    return 0;
}

int LocalSignal::stop() {
    std::shared_ptr<UdpSocket> socket;
    std::shared_ptr<SendGate> gate;
    {
        platform::MutexLock life(lifeMutex_);
        socket = std::move(socket_);
        {
            platform::MutexLock lock(mutex_);
            gate = std::move(gate_);
        }
        // Nothing is queued after this, and no message reaches a manager once the thread has ended.
        if (socket) socket->setRecvNotify(nullptr);
        stopThread();
    }
    Managers m = managers();
    if (m.liveView) m.liveView->setUdpSocket(nullptr);
    if (m.videoTalk) m.videoTalk->setUdpSocket(nullptr);
    // A session that copied the gate before this point sends into a closed gate, never into a socket
    // that is gone.
    if (gate) gate->close();
    queue_.clear();
    // The last reference: the socket's threads end and what it still had queued is discarded.
    socket.reset();
    return 0;
}

void LocalSignal::startThread() {
    if (thread_.joinable()) return;
    queue_.restart();
    thread_ = platform::Thread([this] { dealRecMsg(); });
}

void LocalSignal::stopThread() {
    queue_.stop();
    thread_.join();
}

void LocalSignal::recvNotify(char* data, int len, char* ip, int port) {
    if (!data || len <= 0 || !ip || port <= 0) return;
    std::unique_ptr<JsonObject> msg =
        JsonObjectParser::parse(std::string_view(data, static_cast<std::size_t>(len)));
    if (!msg) return;
    // Where a message came from is ours to say, never the sender's; "Timeout" marks the gateway's own
    // stops.
    for (const char* key : {"reqType", "sourceIp", "Timeout"})
        while (!msg->getHeadString(key).empty()) msg->delHeadString(key);
    msg->setHeadString("reqType", "localType");
    msg->setHeadString("sourceIp", ip);
    msg->setHeadInt("sourcePort", port);
    queue_.push(std::move(msg));
}

void LocalSignal::dealRecMsg() {
    ZV_LOG_INFO("deal Recv Local Signal Msg, Thrd Id = %u",
                static_cast<unsigned>(platform::getCurrentThreadId()));
    // Wakes at once on a new message and takes everything queued, in arrival order, before it waits
    // again; ends once the queue is stopped.
    std::deque<std::unique_ptr<JsonObject>> batch;
    while (queue_.drain(batch)) {
        while (!batch.empty() && !queue_.stopped()) {
            std::unique_ptr<JsonObject> msg = std::move(batch.front());
            batch.pop_front();
            dispatch(std::move(msg));
        }
        batch.clear();
    }
}

void LocalSignal::dispatch(std::unique_ptr<JsonObject> msg) {
    const std::string cmd = msg->getHeadString("cmd");
    if (cmd == "heartBeat") {
        heartBeat(*msg);
        return;
    }
    Managers m = managers();
    ISessionManager* target = nullptr;
    if (cmd == "startRealPlay" || cmd == "stopRealPlay") {
        ZV_LOG_INFO("local signal: %s request for live video received",
                    cmd == "startRealPlay" ? "start" : "stop");
        target = m.liveView;
    } else if (cmd == "reqVideoTalk" || cmd == "stopVideoTalk") {
        ZV_LOG_INFO("local signal: %s request for a video talk received",
                    cmd == "reqVideoTalk" ? "start" : "stop");
        target = m.videoTalk;
    } else {
        return;  // "registerDevice", unknown or no command: nothing to do
    }
    if (!target) {
        ZV_LOG_INFO("no manager for local signal message cmd: %s", cmd.c_str());
        return;
    }
    target->postMsg(std::move(msg));
}

void LocalSignal::heartBeat(const JsonObject& msg) {
    const std::string sourceIp = msg.getHeadString("sourceIp");
    const int sourcePort = msg.getHeadInt("sourcePort");
    // Only a SIP agent of this host (the gateway starts them) may keep an account alive.
    if (msg.getBodyString("nodeType") == "sipClient" && isLoopbackIp(sourceIp)) {
        std::function<void(const std::string&)> keepalive = managers().sipKeepalive;
        if (keepalive) keepalive(msg.getBodyString("nodeId"));
    }
    if (sourceIp.empty() || sourcePort <= 0) return;
    std::shared_ptr<SendGate> gate;
    {
        platform::MutexLock lock(mutex_);
        gate = gate_;
    }
    if (!gate) return;
    const std::string text = heartBeatReplyText(msg.getHeadString("msgId"));
    gate->sendData(text.data(), static_cast<int>(text.size()), sourceIp.c_str(), sourcePort);
}

}  // namespace zvmg
