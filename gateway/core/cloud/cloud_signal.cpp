#include "core/cloud/cloud_signal.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/database/param_manager.h"
#include "core/messages/json_writer.h"
#include "platform/log.h"
#include "platform/redact.h"

namespace zvmg {
namespace {

constexpr std::int64_t kMsgIdClockModulo = 9000000;

std::string withLineFeed(JsonWriter& w) {
    std::string text = w.take();
    text += '\n';
    return text;
}

int sendText(TcpClient& tcp, const std::string& text) {
    return tcp.sendData(text.data(), static_cast<int>(text.size()), nullptr, 0);
}

}  // namespace

std::string cloudMsgId(std::int64_t epochSeconds, std::int64_t processMs) {
    return std::to_string(epochSeconds) + "_" + std::to_string(processMs % kMsgIdClockModulo);
}

std::string newCloudMsgId() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return cloudMsgId(std::chrono::duration_cast<std::chrono::seconds>(now).count(), platform::processMs());
}

std::string cloudRegisterText(const std::string& nodeType, const std::string& nodeId,
                              const std::string& msgId) {
    JsonWriter w;
    w.beginObject()
        .add("cmd", "register")
        .beginArray("data")
        .beginObject()
        .add("nodeType", nodeType)
        .add("nodeId", nodeId)
        .endObject()
        .endArray()
        .add("msgId", msgId)
        .add("msgType", "req")
        .endObject();
    return withLineFeed(w);
}

std::string cloudRegisterDeviceText(const std::string& deviceId, const std::string& msgId) {
    JsonWriter w;
    w.beginObject()
        .add("msgId", msgId)
        .add("msgType", "req")
        .add("cmd", "registerDevice")
        .beginArray("data")
        .beginObject()
        .add("deviceId", deviceId)
        .endObject()
        .endArray()
        .endObject();
    return withLineFeed(w);
}

CloudSignal& CloudSignal::getInstance() {
    // Never destroyed: the managers and the connection may still be in use while the process exits.
    static CloudSignal* instance = new CloudSignal();
    return *instance;
}

CloudSignal::CloudSignal() : CloudSignal(Timings{}) {}

CloudSignal::CloudSignal(Timings timings)
    : timings_(timings),
      queue_({.capacity = timings.queueLimit,
              .name = "cloud signal message queue",
              .logInterval = timings.logInterval}) {}

CloudSignal::~CloudSignal() {
    stop();
}

void CloudSignal::setManagers(const Managers& managers) {
    platform::MutexLock lock(mutex_);
    managers_ = managers;
}

CloudSignal::Managers CloudSignal::managers() {
    platform::MutexLock lock(mutex_);
    return managers_;
}

std::shared_ptr<TcpClient> CloudSignal::client() {
    platform::MutexLock lock(mutex_);
    return tcp_;
}

void CloudSignal::markGood() {
    lastGood_ = platform::steadyMs();
}

int CloudSignal::loginServer() {
    std::shared_ptr<TcpClient> tcp;
    Managers managers;
    {
        platform::MutexLock life(lifeMutex_);
        tcp = client();
        if (!tcp) {
            tcp = std::make_shared<TcpClient>(timings_.tcp);
            tcp->setReceiver(this);
            platform::MutexLock lock(mutex_);
            tcp_ = tcp;
        }
        startThreads();
        managers = this->managers();
    }
    if (managers.videoTalk) managers.videoTalk->setTcpClient(tcp);
    if (managers.liveView) managers.liveView->setTcpClient(tcp);

    std::optional<ParamTablePo> params = ParamManager::getInstance().getParams();
    if (!params) {
        ZV_LOG_INFO("signal server is not configured, no node id yet");
        return -2;
    }
    std::string ip = params->getSignalServerIp();
    int port = params->getSignalServerPort();
    if (ip.empty() || port < 1) {
        ZV_LOG_INFO("signal server is not configured: address \"%s\", port %d", ip.c_str(), port);
        return -1;
    }
    // A new connection counts as a sign of life from its start: the keep-alive thread may look at it
    // before this thread gets past the connect, and must not take it as silent.
    if (tcp->getState() != TCP_CONNECTED) markGood();
    int rc = tcp->connect_(ip.c_str(), port);
    if (rc == 0) {
        markGood();
        registerSignalServer();
        ZV_LOG_INFO("connect to signal server %s:%d success", ip.c_str(), port);
    } else if (rc == 1) {
        ZV_LOG_INFO("connection to signal server %s:%d is normal", ip.c_str(), port);
    } else {
        ZV_LOG_INFO("connect to signal server %s:%d failed", ip.c_str(), port);
    }
    return 0;
}

// Those start lines come before the rest of the gateway's start.
void CloudSignal::startThreads() {
    platform::Thread* threads[] = {&messageThread_, &keepAliveThread_, &registerThread_};
    void (CloudSignal::*procs[])(std::latch&) = {&CloudSignal::dealRecMsg, &CloudSignal::heartBeat,
                                                 &CloudSignal::registerDevice};
    std::ptrdiff_t missing = 0;
    for (platform::Thread* t : threads) missing += t->joinable() ? 0 : 1;
    if (missing == 0) return;
    if (missing == 3) {
        stop_.reset();
        queue_.restart();
    }
    // Shared, so a thread still inside count_down never touches a latch that is gone.
    auto started = std::make_shared<std::latch>(missing);
    for (int i = 0; i < 3; ++i)
        if (!threads[i]->joinable())
            *threads[i] = platform::Thread([this, started, proc = procs[i]] { (this->*proc)(*started); });
    started->wait();
}

void CloudSignal::stop() {
    std::shared_ptr<TcpClient> tcp;
    Managers managers;
    {
        platform::MutexLock life(lifeMutex_);
        stop_.stop();
        queue_.stop();
        for (platform::Thread* t : {&keepAliveThread_, &messageThread_, &registerThread_}) t->join();
        platform::MutexLock lock(mutex_);
        tcp = std::move(tcp_);
        managers = managers_;
    }
    // No message is queued after this, so none reaches a manager.
    if (tcp) tcp->setReceiver(nullptr);
    queue_.clear();
    if (managers.liveView) managers.liveView->setTcpClient(nullptr);
    if (managers.videoTalk) managers.videoTalk->setTcpClient(nullptr);
    // The last reference closes the connection and joins its receive thread.
    tcp.reset();
}

int CloudSignal::registerSignalServer() {
    std::shared_ptr<TcpClient> tcp = client();
    if (!tcp) return -1;
    std::optional<ParamTablePo> params = ParamManager::getInstance().getParams();
    if (!params) return -1;
    std::string nodeId = params->getNodeId();
    if (nodeId.empty()) return -2;

    std::string text = cloudRegisterText(params->getNodeType(), nodeId, newCloudMsgId());
    sendText(*tcp, text);

    bool changed;
    {
        platform::MutexLock lock(mutex_);
        changed = nodeId != lastNodeId_;
        if (changed) lastNodeId_ = nodeId;
    }
    if (changed) ZV_LOG_INFO("register to signal server: %s", text.c_str());
    return 0;
}

int CloudSignal::reconnect(TcpClient& tcp) {
    std::optional<ParamTablePo> params = ParamManager::getInstance().getParams();
    if (!params) return -1;
    std::string ip = params->getSignalServerIp();
    int port = params->getSignalServerPort();
    if (ip.empty() || port == 0) return -1;
    return tcp.connect_(ip.c_str(), port);
}

// The connection a sending thread works with (null: the thread ends at once); logs the start.
std::shared_ptr<TcpClient> CloudSignal::threadStarted(std::latch& started, const char* name) {
    std::shared_ptr<TcpClient> tcp = client();
    if (tcp)
        ZV_LOG_INFO("cloud signal %s thread start, thread id = %d", name, platform::getCurrentThreadId());
    started.count_down();
    return tcp;
}

void CloudSignal::heartBeat(std::latch& started) {
    std::shared_ptr<TcpClient> tcp = threadStarted(started, "heartbeat");
    if (!tcp) return;
    while (!stop_.waitFor(timings_.keepAlivePeriod)) {
        int rc = reconnect(*tcp);
        if (rc == 0) {
            markGood();
            registerSignalServer();
            ZV_LOG_INFO("reconnect to signal server success");
        } else if (rc == 1) {
            std::int64_t silent = platform::steadyMs() - lastGood_.load();
            if (silent <= timings_.lossTime.count()) {
                registerSignalServer();
                ZV_LOG_INFO("connection to signal server is normal");
            } else {
                // The next cycle connects anew and logs in again.
                tcp->setDisconnected();
                ZV_LOG_INFO("signal server silent for %lld ms, connection marked lost",
                            static_cast<long long>(silent));
            }
        } else {
            ZV_LOG_INFO("connect to signal server failed");
        }
    }
}

void CloudSignal::registerDevice(std::latch& started) {
    std::shared_ptr<TcpClient> tcp = threadStarted(started, "register device");
    if (!tcp) return;
    while (!stop_.waitFor(timings_.registerPeriod)) {
        Managers m = managers();
        registerVideoDevices(*tcp, m);
        registerTalkDevices(*tcp, m);
    }
}

void CloudSignal::registerVideoDevices(TcpClient& tcp, const Managers& managers) {
    registerDevices(tcp, managers.cameras);
}

void CloudSignal::registerTalkDevices(TcpClient& tcp, const Managers& managers) {
    registerDevices(tcp, managers.talkDevices);
}

// One "registerDevice" per device, in ascending order of the ids; sent whether or not the connection
// is up (it drops them while it is down).
void CloudSignal::registerDevices(TcpClient& tcp, IDeviceSyncManager* manager) {
    if (!manager) return;
    std::vector<std::string> ids = manager->getUnsyncedDevices();
    std::sort(ids.begin(), ids.end());
    for (const std::string& id : ids) sendText(tcp, cloudRegisterDeviceText(id, newCloudMsgId()));
}

void CloudSignal::onRecv(char* data, int len) {
    if (!data || len <= 0) return;
    // Only the parsed text, with its secrets removed; a text that does not parse only by its length.
    ZV_LOG_INFO("Rec Msg From Tcp Server: %s",
                platform::receivedForLog(std::string_view(data, static_cast<std::size_t>(len))).c_str());
    std::unique_ptr<JsonObject> msg =
        JsonObjectParser::parse(std::string_view(data, static_cast<std::size_t>(len)));
    if (!msg) return;
    // Where a message came from is ours to say, never the sender's.
    while (!msg->getHeadString("reqType").empty()) msg->delHeadString("reqType");
    msg->setHeadString("reqType", "cloudType");
    pushMsg(std::move(msg));
}

void CloudSignal::pushMsg(std::unique_ptr<JsonObject> msg) {
    // A full queue drops it, counted and logged; after stop it is dropped silently.
    queue_.push(std::move(msg));
}

void CloudSignal::dealRecMsg(std::latch& started) {
    ZV_LOG_INFO("cloud signal message thread start, thread id = %d", platform::getCurrentThreadId());
    started.count_down();
    // Takes the queue in arrival order and sleeps while it is empty; stop wakes it.
    while (std::optional<std::unique_ptr<JsonObject>> msg = queue_.pop()) dispatch(std::move(*msg));
}

void CloudSignal::dispatch(std::unique_ptr<JsonObject> msg) {
    const std::string cmd = msg->getHeadString("cmd");
    ZV_LOG_INFO("cloud signal message cmd: %.64s", cmd.c_str());
    if (cmd == "heartBeat") {
        markGood();
        return;
    }
    if (cmd == "register") {
        ParamManager::getInstance().setServerParams(msg.get());
        markGood();
        return;
    }
    Managers m = managers();
    if (cmd == "registerDevice") {
        if (m.cameras) m.cameras->dealSyncResp(*msg);
        if (m.talkDevices) m.talkDevices->dealSyncResp(*msg);
        return;
    }
    ISessionManager* target = nullptr;
    if (cmd == "startRealPlay" || cmd == "stopRealPlay")
        target = m.liveView;
    else if (cmd == "reqVideoTalk" || cmd == "stopVideoTalk")
        target = m.videoTalk;
    else
        return;  // not ours to handle
    if (!target) {
        ZV_LOG_INFO("no manager for cloud signal message cmd: %s", cmd.c_str());
        return;
    }
    target->postMsg(std::move(msg));
}

}  // namespace zvmg
