#include "core/local/local_config.h"

#include <json/json.h>

#include <deque>

#include "core/config.h"
#include "core/messages/json_writer.h"
#include "core/messages/message_ids.h"
#include "platform/log.h"
#include "platform/redact.h"
#include "platform/time.h"

namespace zvmg {

std::string configReplyText(const std::string& cmd, const std::string& msgId, int resultCode) {
    JsonWriter w;
    w.beginObject().add("cmd", cmd).add("msgId", msgId).add("resultCode", resultCode).endObject();
    return w.take();
}

std::string queryServerInfoReplyText(const std::string& msgId, const std::string& rootPath,
                                     const std::optional<ParamTablePo>& params) {
    JsonWriter w;
    w.beginObject().add("cmd", "queryServerInfo").add("msgId", msgId).add("rootPath", rootPath);
    if (params)
        w.add("nodeId", params->getNodeId())
            .add("signalServerIP", params->getSignalServerIp())
            .add("signalServerPort", std::to_string(params->getSignalServerPort()));
    w.add("resultCode", 0).endObject();
    return w.take();
}

std::string loggableReceivedText(std::string_view text) {
    // Written from the strictly parsed value, never from the text: what the scanner and the lenient
    // command parser read differently (comments, extra text) cannot carry a secret into the log.
    return platform::receivedForLog(text);
}

namespace {

// True (logged) when a storing command names what it keeps (a table row, an account's device) with an
// id the tables cannot hold.
bool refusedForId(const JsonObject& msg) {
    static constexpr std::pair<const char*, const char*> kIdMembers[] = {
        {"cameraConfig", "cameraId"},
        {"rtspConfig", "cameraId"},
        {"videoTalkDeviceConfig", "deviceTalkId"},
        {"sipConfig", "deviceId"},
        {"signalServerConfig", "nodeId"},
    };
    const std::string cmd = msg.getHeadString("cmd");
    for (const auto& [command, member] : kIdMembers) {
        if (cmd != command || isAcceptableId(msg.getBodyString(member))) continue;
        ZV_LOG_ERROR(
            "%.32s refused: its %s is not an acceptable id (at most %zu bytes, no control characters)",
            cmd.c_str(), member, kMaxIdBytes);
        return true;
    }
    return false;
}

}  // namespace

// ---- DealConfigMsg ----

DealConfigMsg::DealConfigMsg()
    : queue_({.capacity = kQueueLimit,
              .policy = platform::DropPolicy::RefuseNew,
              .name = "local config message queue"}) {}

DealConfigMsg::~DealConfigMsg() {
    stop();
}

void DealConfigMsg::setReplySender(ISend* sender) {
    platform::MutexLock lock(mutex_);
    sender_ = sender;
}

void DealConfigMsg::setCommandTable(ConfigCommandTable table) {
    platform::MutexLock lock(mutex_);
    table_ = std::move(table);
}

ConfigCommandTable DealConfigMsg::table() {
    platform::MutexLock lock(mutex_);
    return table_;
}

int DealConfigMsg::start() {
    platform::MutexLock life(lifeMutex_);
    if (thread_.joinable()) return 0;
    queue_.restart();
    thread_ = platform::Thread([this] { dealRecMsg(); });
    started_ = true;
    return 0;
}

int DealConfigMsg::stop() {
    platform::MutexLock life(lifeMutex_);
    started_ = false;
    queue_.stop();
    thread_.join();
    queue_.clear();
    return 0;
}

void DealConfigMsg::pushMsg(std::unique_ptr<JsonObject> msg) {
    if (!msg) return;
    queue_.push(std::move(msg));
}

void DealConfigMsg::recvNotify(char* data, int len, char* ip, int port) {
    if (!data || len <= 0 || !started_) return;
    std::string_view text(data, static_cast<std::size_t>(len));
    const char* source = ip ? ip : "";
    ZV_LOG_INFO("rec msg  = %s. sourceIP = %s. sourcePort=%d", loggableReceivedText(text).c_str(), source,
                port);
    // One trailing newline is part of the framing some senders use, not of the command.
    if (text.back() == '\n') text.remove_suffix(1);
    std::unique_ptr<JsonObject> msg = JsonObjectParser::parse(text);
    if (!msg) return;

    const std::string msgId = msg->getHeadString("msgId");
    const std::string cmd = msg->getHeadString("cmd");
    std::string reply;
    if (cmd == "queryServerInfo") {
        reply = queryServerInfoReplyText(msgId, g_appDirNoSlash, ParamManager::getInstance().getParams());
        pushMsg(std::move(msg));
    } else if (cmd == "recodeVideo" || cmd == "snapPicture") {
        // Checked and handed over by the recording manager under its own lock: no recorder can go away
        // between the check and the handover.
        std::function<int(std::unique_ptr<JsonObject>)> record = table().record;
        int rc = 1;
        if (record)
            rc = record(std::move(msg)) == 0 ? 0 : 1;
        else
            notCarriedOut(cmd);
        reply = configReplyText(cmd, msgId, rc);
    } else if (refusedForId(*msg)) {
        // Said so at once: the sender must not take it as stored.
        reply = configReplyText(cmd, msgId, 1);
    } else {
        reply = configReplyText(cmd, msgId, 0);
        pushMsg(std::move(msg));
    }

    ISend* sender;
    {
        platform::MutexLock lock(mutex_);
        sender = sender_;
    }
    if (!reply.empty() && sender && ip && port > 0)
        sender->sendData(reply.data(), static_cast<int>(reply.size()), ip, port);
}

void DealConfigMsg::dealRecMsg() {
    ZV_LOG_INFO("deal Recv Config Msg, Thrd Id = %u", static_cast<unsigned>(platform::getCurrentThreadId()));
    // Sleeps until a command comes or the queue is stopped (an idle gateway does not wake it), carries
    // out everything queued, in arrival order, before it waits again; ends once the queue is stopped.
    std::deque<std::unique_ptr<JsonObject>> batch;
    while (queue_.drain(batch)) {
        while (!batch.empty() && !queue_.stopped()) {
            std::unique_ptr<JsonObject> msg = std::move(batch.front());
            batch.pop_front();
            dealCommand(std::move(msg));
        }
        batch.clear();
    }
}

void DealConfigMsg::notCarriedOut(const std::string& cmd) {
    ZV_LOG_ERROR("config command %s not carried out: its component is not part of this gateway", cmd.c_str());
}

void DealConfigMsg::dealCommand(std::unique_ptr<JsonObject> msg) {
    if (!msg) return;
    const std::string cmd = msg->getHeadString("cmd");
    // The management client's commands come here without the receive-time check.
    if (refusedForId(*msg)) return;
    ConfigCommandTable rows = table();
    // Runs a media-plane row, or says that nothing was done.
    auto run = [&](const std::function<void(const JsonObject&)>& row) {
        if (row)
            row(*msg);
        else
            notCarriedOut(cmd);
    };

    if (cmd == "signalServerConfig") {
        ParamManager::getInstance().setServerParams(msg.get());
    } else if (cmd == "cameraConfig" || cmd == "rtspConfig") {
        run(rows.addCamera);
    } else if (cmd == "videoTalkDeviceConfig") {
        run(rows.addTalkDevice);
    } else if (cmd == "sipConfig") {
        run(rows.addSipAccount);
    } else if (cmd == "deleteDevice") {
        run(rows.deleteTalkDevice);
        run(rows.deleteCamera);
    } else if (cmd == "recodeVideo" || cmd == "snapPicture") {
        // Only the management client's commands come this way; local ones were handed over on receipt.
        if (rows.record)
            rows.record(std::move(msg));
        else
            notCarriedOut(cmd);
    } else if (cmd == "ossServerConfig") {
        // Every setting the command carries is stored; only a project number that cannot be a folder
        // level is left out (an absent one leaves the stored number as it is).
        std::optional<std::string> projectNo = msg->getBodyString("projectNo");
        if (projectNo->empty()) {
            projectNo.reset();
        } else if (!isValidProjectNo(*projectNo)) {
            ZV_LOG_ERROR(
                "ossServerConfig: project number of %zu characters refused; the other settings are "
                "written",
                projectNo->size());
            projectNo.reset();
        }
        int rc = writeOssConfig(msg->getBodyString("ossServerUri"), msg->getBodyString("ossServerKey"),
                                msg->getBodyString("ossServerSecret"), msg->getBodyString("ossBucketName"),
                                projectNo, msg->getBodyInt("ossType"), msg->getBodyString("ossAppId"));
        ZV_LOG_INFO("object storage settings %s", rc == 0 ? "written to cfg.ini" : "not written");
    } else if (cmd == "projectConfig") {
        ParamManager::getInstance().setProject(msg.get());
    } else if (cmd == "ossUploadParamConfig") {
        // As from the platform: only the members present as integers are written, so a missing or
        // mistyped switch never turns recording and upload off.
        setOssUploadParamKeys(msg->findBodyInt("enableOss"), msg->findBodyInt("timeVal"),
                              msg->findBodyInt("maxStoreDay"), msg->findBodyInt("maxPicSize"),
                              msg->findBodyInt("maxVideoSize"));
    }
    // "queryServerInfo" was answered on receipt; any other command has no effect.
}

// ---- LocalConfig ----

LocalConfig& LocalConfig::getInstance() {
    // Never destroyed: the management client may push commands while the process exits.
    static LocalConfig* instance = new LocalConfig();
    return *instance;
}

LocalConfig::~LocalConfig() {
    stop();
}

void LocalConfig::setCommandTable(ConfigCommandTable table) {
    platform::MutexLock lock(mutex_);
    table_ = std::move(table);
    if (handler_) handler_->setCommandTable(table_);
}

int LocalConfig::start(const char* ip, int port) {
    if (port <= 0) return -1;
    platform::MutexLock lock(mutex_);
    if (handler_) return 0;
    auto socket = std::make_unique<UdpSocket>();
    if (socket->open(ip, port) != 0) return -3;
    socket->getLocalAddress();
    auto handler = std::make_unique<DealConfigMsg>();
    handler->setReplySender(socket.get());
    handler->setCommandTable(table_);
    socket->setRecvNotify(handler.get());
    handler->start();
    socket_ = std::move(socket);
    handler_ = std::move(handler);
    return 0;
}

int LocalConfig::stop() {
    platform::MutexLock lock(mutex_);
    // The socket first: its receive thread is the only one that answers, and what it still had queued
    // is discarded, so nothing is answered after stop.
    socket_.reset();
    if (handler_) handler_->stop();
    handler_.reset();
    return 0;
}

void LocalConfig::pushMsg(std::unique_ptr<JsonObject> msg) {
    platform::MutexLock lock(mutex_);
    if (handler_) handler_->pushMsg(std::move(msg));
}

int LocalConfig::localPort() {
    platform::MutexLock lock(mutex_);
    return socket_ ? socket_->getLocalPort() : 0;
}

}  // namespace zvmg
