/*
 * Connects the gateway to the management platform over MQTT and turns the platform's messages into
 * local configuration commands. Incoming messages arrive on the MQTT layer's thread through the
 * receive callback, are size-checked and logged, and go to onMessage. onMessage picks one of the
 * deal handlers by topic; each handler parses the payload, hands a JsonObject command to
 * LocalConfig and publishes an acknowledgement. A separate report thread publishes the gateway's
 * address at each interval and is woken early when the project changes. lock_ guards the project,
 * address and subscription set, while reportLife_ and reportMutex_ control the report thread's
 * start, stop and wakeups.
 */
#include "core/mqtt/zv_mqtt_client.h"

#include <arpa/inet.h>

#include <cstdio>
#include <optional>
#include <vector>

#include "core/config.h"
#include "core/database/param_manager.h"
#include "core/local/local_config.h"
#include "core/messages/json_object.h"
#include "core/messages/message_ids.h"
#include "core/mqtt/mqtt_message.h"
#include "nmsdk/nmsdk.h"
#include "platform/log.h"
#include "platform/net.h"
#include "platform/sync/log_throttle.h"
#include "platform/text.h"

namespace zvmg {

namespace {

constexpr const char* kVersion = "1.1.0";
constexpr std::size_t kMaxMgAddr = 35;
constexpr int kDefaultSignalPort = 10989;

// The resource topics in the order they are subscribed.
const char* const kResourceTopics[] = {kTopicMediaConfig, kTopicIpcConfig, kTopicTalkConfig};

std::string makeUuidString() {
    return platform::newUuid();
}

// The same id at every start of the gateway, so the broker keeps its session while it is away:
// "ZvorMG-" and the MAC address's 12 digits (23 characters, what every MQTT 3.1.1 broker accepts).
// Empty without a MAC address: then nothing stable is at hand and the session is not kept.
std::string mqttClientId(const std::string& mac) {
    // Keeps every character except ':' and requires exactly 12 of them, so a MAC without colons
    // works as well; any other count gives no id.
    std::string digits;
    for (char c : mac)
        if (c != ':') digits += c;
    if (digits.size() != 12) return {};
    return "ZvorMG-" + digits;
}

// Standard output gets what the log gets: control characters escaped, cut like a log line.
void printLine(std::string_view text) {
    // The trailing newline is taken off before escaping and put back after it, so it is printed as
    // a real line break instead of an escaped control character.
    const bool newline = !text.empty() && text.back() == '\n';
    if (newline) text.remove_suffix(1);
    // The cut is one below the log's message capacity, so standard output shows no more of a line
    // than the log does.
    std::string line = platform::log::escapeControls(text, platform::log::kMessageCapacity - 1);
    if (newline) line += '\n';
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

// Shared by every oversize drop, so a flood of large messages gives a few log lines rather than
// one per message.
platform::LogThrottle g_oversizeLog;

void log_callback(int level, const char* text, int length) {
    if (!text || length < 0) return;
    // Built from pointer and length, so the text does not have to end in a terminator.
    const std::string line(text, static_cast<std::size_t>(length));
    if (level == NM_LOG_ERROR)
        ZV_LOG_ERROR("MQTT library: %s", line.c_str());
    else
        ZV_LOG_INFO("MQTT library: %s", line.c_str());
}

// State 0 means connected and 1 means failed; any other state is ignored.
void my_nm_mqtt_connect_callback(int state, void*) {
    if (state == 0) ZV_LOG_INFO("connected to the MQTT server");
    if (state == 1) ZV_LOG_INFO("connection to the MQTT server failed");
}

void my_nm_mqtt_recv_message_callback(const char* pstrSourceTopic, const char* pMessage, int nSize, int nQos,
                                      int nRetain, unsigned int uSN, int nType, const char* pstrResponseTopic,
                                      void* pUserData) {
    // Before anything is parsed, copied or printed: a parse tree costs several times the text.
    if (nSize > 0 && static_cast<std::size_t>(nSize) > kMaxMqttPayload) {
        ZV_LOG_THROTTLED(g_oversizeLog, ZV_LOG_ERROR,
                         "MQTT message of %d bytes on topic %s dropped: over %zu bytes (%llu more held back)",
                         nSize, pstrSourceTopic ? pstrSourceTopic : "(null)", kMaxMqttPayload);
        return;
    }
    // loggablePayload gives the text that is printed and logged; the raw payload is not printed.
    const std::string shown =
        pMessage && nSize > 0 ? loggablePayload(std::string_view(pMessage, static_cast<std::size_t>(nSize)))
                              : "";
    char numbers[160];
    std::snprintf(numbers, sizeof numbers,
                  ",nSize=%d,nQos=%d,nRetain=%d,uSN=%u,nType=%d,pstrResponseTopic=%s", nSize, nQos, nRetain,
                  uSN, nType, pstrResponseTopic ? "(set)" : "(null)");
    char user[32];
    std::snprintf(user, sizeof user, ",pUserData=%p\n", pUserData);
    const std::string line = std::string("my_nm_mqtt_recv_message_callback,pstrSourceTopic=") +
                             (pstrSourceTopic ? pstrSourceTopic : "(null)") + ",pMessage=" + shown + numbers +
                             user;
    printLine(line);
    ZV_LOG_INFO("%s", line.c_str());
    ZV_LOG_INFO("received message %s on topic %s", shown.c_str(),
                pstrSourceTopic ? pstrSourceTopic : "(null)");
    // The payload is printed and logged before this check, but it is dispatched only with a topic,
    // a payload, a positive size and the client pointer that initMqtt passed to nm_mqtt_init.
    if (!pstrSourceTopic || !pMessage || nSize <= 0 || !pUserData) return;
    static_cast<ZvMqttClient*>(pUserData)->onMessage(pstrSourceTopic, pMessage, nSize);
}

int publish(const std::string& topic, const std::string& payload, int cmd) {
    // The payload is passed by pointer and length, so binary or unterminated data is sent
    // unchanged.
    return nm_mqtt_publish(topic.c_str(), payload.data(), static_cast<int>(payload.size()), 1, 0, 0, cmd,
                           nullptr);
}

bool isIpv4(const std::string& s) {
    in_addr a{};
    // inet_pton returns 1 only for a complete dotted-quad IPv4 address, so partial forms such as
    // "10.1" are rejected.
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool isHostName(const std::string& s) {
    if (s.empty() || s.size() > 253) return false;
    std::size_t start = 0;
    // The loop checks each dot-separated label. For "cam.local" it checks "cam", then "local", and
    // ends when start reaches 10. A trailing or doubled dot, as in "a." or "a..b", gives an empty
    // label and is rejected.
    while (start <= s.size()) {
        std::size_t end = s.find('.', start);
        if (end == std::string::npos) end = s.size();
        std::string_view label(s.data() + start, end - start);
        // A label must have 1 to 63 characters and must not begin or end with '-'. Only letters,
        // digits and '-' are allowed.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
                return false;
        start = end + 1;
    }
    return true;
}

std::unique_ptr<JsonObject> command(const char* cmd, const std::string& seqId) {
    auto msg = std::make_unique<JsonObject>();
    msg->setHeadString("cmd", cmd);
    // A command with a seqId is marked as a request with msgId; the projectConfig command has no
    // seqId and carries neither.
    if (!seqId.empty()) {
        msg->setHeadString("msgId", seqId);
        msg->setHeadString("msgType", "req");
    }
    return msg;
}

// "deleteDevice" for a talk device or a camera of the platform.
std::unique_ptr<JsonObject> deleteCommand(const std::string& seqId, const std::string& mediaId,
                                          const std::string& devMac) {
    auto msg = command("deleteDevice", seqId);
    msg->setBodyString("deviceId", mediaId);
    msg->setBodyString("devMacAddr", devMac);
    return msg;
}

std::optional<int> bodyInt(const MqttMessage& m, const char* key) {
    // Keeps a missing key apart from a present one, so callers never see a default number in place
    // of an absent value.
    if (!m.hasBodyInt(key)) return std::nullopt;
    return m.getBodyInt(key);
}

// A device id from the platform that the tables cannot hold is refused (and acknowledged as such).
bool acceptableMediaId(const std::string& mediaId) {
    if (isAcceptableId(mediaId)) return true;
    ZV_LOG_ERROR(
        "device configuration from the platform refused: mediaId of %zu bytes is not an acceptable "
        "id (at most %zu bytes, no control characters)",
        mediaId.size(), kMaxIdBytes);
    return false;
}

}  // namespace

// Only the first "%s" is replaced. For kTopicMediaConfig and "P1" this gives
// ".../V1/P1/media/config". An empty number leaves an empty topic level.
std::string projectTopic(const char* pattern, const std::string& projectNo) {
    std::string out(pattern);
    auto at = out.find("%s");
    if (at != std::string::npos) out.replace(at, 2, projectNo);
    return out;
}

bool isValidMgAddr(const std::string& address) {
    // The length is checked first, so no longer string reaches the IPv4 or host-name checks.
    if (address.empty() || address.size() > kMaxMgAddr) return false;
    return isIpv4(address) || isHostName(address);
}

ZvMqttClient& ZvMqttClient::getInstance() {
    // Never destroyed: the MQTT layer's thread may still deliver while the process exits.
    static ZvMqttClient* instance = new ZvMqttClient();
    return *instance;
}

ZvMqttClient::ZvMqttClient() {
    // devId_ stays empty if the lookup fails. mqttClientId then returns nothing and initMqtt
    // passes no client id.
    char mac[33] = {};
    if (nm_get_mac_addr_by_netname(mac, nullptr) == 0) {
        devId_ = mac;
        printLine("nm_get_mac_addr_by_netname=" + devId_ + "\n");
        ZV_LOG_INFO("nm_get_mac_addr_by_netname=%s", devId_.c_str());
    } else {
        printLine("nm_get_mac_addr_by_netname error.\n");
        ZV_LOG_INFO("nm_get_mac_addr_by_netname error.");
    }
}

ZvMqttClient::~ZvMqttClient() {
    stop();
}

void ZvMqttClient::setProjectNo(const std::string& projectNo) {
    // An empty number is accepted and clears the project, which stops resource subscriptions and
    // reports.
    if (!projectNo.empty() && !isValidProjectNo(projectNo)) {
        ZV_LOG_ERROR("project number of %zu characters refused: it cannot be a topic level",
                     projectNo.size());
        return;
    }
    platform::MutexLock lock(lock_);
    projectNo_ = projectNo;
}

void ZvMqttClient::setMgAddr(const std::string& address) {
    // Only the length is checked here. An empty address makes sendReport fall back to the first
    // local IPv4 address.
    if (!address.empty() && address.size() > kMaxMgAddr) {
        ZV_LOG_ERROR("gateway address of %zu characters refused (at most %zu)", address.size(), kMaxMgAddr);
        return;
    }
    platform::MutexLock lock(lock_);
    mgAddr_ = address;
}

void ZvMqttClient::setMgPort(int port) {
    // The field is atomic, so it can be set without lock_ while the report thread reads it.
    mgPort_ = port;
}

void ZvMqttClient::setLocalConfig(LocalConfig* config) {
    localConfig_ = config;
}

void ZvMqttClient::setReportInterval(std::chrono::milliseconds interval) {
    reportIntervalMs_ = interval.count();
}

std::chrono::milliseconds ZvMqttClient::reportInterval() const {
    // A positive override is used as given. Zero or a negative value uses the configured interval
    // in seconds: with 300 configured, reports go out every 300 s.
    if (long long ms = reportIntervalMs_; ms > 0) return std::chrono::milliseconds(ms);
    return std::chrono::seconds(effectiveSendMgInfoInterval());
}

std::string ZvMqttClient::currentProjectNo() {
    platform::MutexLock lock(lock_);
    return projectNo_;
}

std::string ZvMqttClient::currentMgAddr() {
    platform::MutexLock lock(lock_);
    return mgAddr_;
}

std::set<std::string> ZvMqttClient::subscribedTopics() {
    platform::MutexLock lock(lock_);
    return subscribed_;
}

int ZvMqttClient::initMqtt(const char* host, int port) {
    if (!host || port <= 0) return -1;
    // Cleared here so a client that was stopped can be started again.
    stopping_ = false;
    // The library's log function is set before init, so messages from the init call are logged
    // too.
    nm_set_log_func(log_callback);
    const std::string clientId = mqttClientId(devId_);
    int rc = nm_mqtt_init(host, port, clientId.empty() ? nullptr : clientId.c_str(), 0,
                          my_nm_mqtt_connect_callback, my_nm_mqtt_recv_message_callback, this);
    if (rc != 0) ZV_LOG_INFO("initialising MQTT towards %s:%d failed: %d", host, port, rc);
    ZV_LOG_INFO("MQTT initialised towards %s:%d", host, port);
    // The answer topic is subscribed before the query goes out, so the answer cannot be missed.
    int sub = subscribeTopics();
    // Runs even when subscribing failed. The report thread also starts, so a -1 result does not
    // mean nothing is running.
    queyProjectNo();
    startSendMediaGatewayInfo();
    if (sub != 0) {
        ZV_LOG_INFO("subscribing the MQTT topics failed");
        return -1;
    }
    ZV_LOG_INFO("subscribing the MQTT topics succeeded");
    ZV_LOG_INFO("subscribeTopics success.");
    return 0;
}

void ZvMqttClient::stop() {
    // The flag first: a handler that got in before it may still restart the report thread, so the
    // MQTT layer (which waits for that handler) ends before the report thread is joined.
    stopping_ = true;
    nm_mqtt_exit();
    stopSendMediaGatewayInfo();
}

int ZvMqttClient::subscribeTopics() {
    // The project-answer topic comes first and does not depend on the project; the resource topics
    // need a known number.
    if (nm_mqtt_subscribe(kTopicQueryProjectAck, 1) != 0) {
        ZV_LOG_INFO("subscribe[%s] failed.", kTopicQueryProjectAck);
        printLine(std::string("subscribe[") + kTopicQueryProjectAck + "] failed.\n");
        return -1;
    }
    const std::string project = currentProjectNo();
    if (project.empty()) return 0;
    for (const char* pattern : kResourceTopics) {
        const std::string topic = projectTopic(pattern, project);
        {
            platform::MutexLock lock(lock_);
            // A topic that is already in subscribed_ is skipped, so calling this again after a
            // partial failure subscribes only the rest.
            if (subscribed_.count(topic)) continue;
        }
        // lock_ is released before this call, because it must never be held across a call into the
        // MQTT layer. On failure the loop stops, and the topics subscribed so far stay recorded.
        if (nm_mqtt_subscribe(topic.c_str(), 1) != 0) {
            ZV_LOG_INFO("subscribe [%s] failed.", topic.c_str());
            printLine("subscribe [" + topic + "] failed.\n");
            return -1;
        }
        {
            platform::MutexLock lock(lock_);
            subscribed_.insert(topic);
        }
        ZV_LOG_INFO("subscribe [%s] success.", topic.c_str());
        printLine("subscribe [" + topic + "] success.\n");
    }
    return 0;
}

int ZvMqttClient::unsubscribeTopics() {
    // Builds topics from the current number, so moveProject must call it before changing
    // projectNo_.
    const std::string project = currentProjectNo();
    if (project.empty()) return 0;
    for (const char* pattern : kResourceTopics) {
        const std::string topic = projectTopic(pattern, project);
        // Each of the three topics is unsubscribed, whether or not it is in subscribed_. The first
        // failure ends the loop and leaves the later topics recorded.
        if (nm_mqtt_unsubscribe(topic.c_str()) != 0) {
            ZV_LOG_INFO("unsubscribe [%s] failed.", topic.c_str());
            return -1;
        }
        {
            platform::MutexLock lock(lock_);
            subscribed_.erase(topic);
        }
        ZV_LOG_INFO("unsubscribe [%s] success.", topic.c_str());
    }
    return 0;
}

int ZvMqttClient::queyProjectNo() {
    // The query is published on a fixed topic without a project level, so it can go out before any
    // number is known.
    MqttMessage query;
    query.setHeadString("ver", kVersion);
    query.setHeadString("seqId", makeUuidString());
    query.setHeadInt("cmd", kCmdQueryProject);
    query.setHeadInt("status", 0);
    query.setHeadString("devId", devId_);
    const std::string payload = MqttMessageParser().toJson(&query);
    int rc = publish(kTopicQueryProject, payload, kCmdQueryProject);
    ZV_LOG_INFO("publish topic %s result %d payload %s", kTopicQueryProject, rc, payload.c_str());
    printLine(std::string("publish ") + kTopicQueryProject + " result " + std::to_string(rc) + "\n");
    if (rc != 0) {
        ZV_LOG_INFO("subscribe [%s] failed.", kTopicQueryProject);
        return -1;
    }
    return 0;
}

// ---- report thread ----

void ZvMqttClient::startSendMediaGatewayInfo() {
    platform::MutexLock life(reportLife_);
    // A joinable thread means the reporter is already running. After stop has begun, no new thread
    // is started.
    if (reporter_.joinable() || stopping_) return;
    {
        platform::MutexLock lock(reportMutex_);
        // Both flags are reset before the thread exists, so a stop flag left from an earlier stop
        // does not end the new thread at once.
        reportStop_ = false;
        reportNow_ = false;
    }
    reporter_ = platform::Thread([this] { sendMediaGatewayInfo(); });
    ZV_LOG_INFO("media gateway report thread started");
}

void ZvMqttClient::stopSendMediaGatewayInfo() {
    platform::MutexLock life(reportLife_);
    {
        platform::MutexLock lock(reportMutex_);
        reportStop_ = true;
    }
    reportWake_.notifyAll();
    reporter_.join();
    // An empty thread replaces the joined one, so joinable is false and startSendMediaGatewayInfo
    // can start the reporter again.
    reporter_ = platform::Thread();
}

int ZvMqttClient::sendMediaGatewayInfo() {
    bool failing = false;
    for (;;) {
        // The process-wide number is checked before each report, so a number set locally is
        // followed within one interval.
        syncProject();
        if (!currentProjectNo().empty()) {
            const bool ok = sendReport() == 0;
            // A failed report is tried again at the next interval; one line per streak of failures.
            if (!ok && !failing) ZV_LOG_ERROR("media gateway report failed; trying again every interval");
            if (ok && failing) ZV_LOG_INFO("media gateway report sent again");
            failing = !ok;
        }
        // The deadline is fixed before the wait, so spurious wakeups and the while loop do not
        // make the interval longer.
        const auto until = std::chrono::steady_clock::now() + reportInterval();
        platform::MutexLock lock(reportMutex_);
        while (!reportStop_ && !reportNow_)
            if (!reportWake_.waitUntil(lock, until)) break;
        if (reportStop_) return 0;
        // Cleared under the lock, so a reportSoon that comes during the next report still causes
        // one more report right after it.
        reportNow_ = false;
    }
}

void ZvMqttClient::reportSoon() {
    {
        platform::MutexLock lock(reportMutex_);
        reportNow_ = true;
    }
    reportWake_.notifyAll();
}

int ZvMqttClient::sendReport() {
    // Used when no parameters are available, so the report still includes signalling fields.
    std::string signalAddr = " ";
    int signalPort = kDefaultSignalPort;
    if (auto params = ParamManager::getInstance().getParams()) {
        signalAddr = params->getSignalServerIp();
        signalPort = params->getSignalServerPort();
    } else {
        ZV_LOG_INFO("signalling server is not configured");
    }
    std::string project, mgAddr;
    {
        platform::MutexLock lock(lock_);
        project = projectNo_;
        mgAddr = mgAddr_;
    }
    if (mgAddr.empty()) {
        // The local address is looked up without lock_. It is stored only if no address was set in
        // the meantime, so a value from setMgAddr or the platform is kept.
        mgAddr = platform::firstLocalIpv4();
        platform::MutexLock lock(lock_);
        if (mgAddr_.empty()) mgAddr_ = mgAddr;
    }
    MqttMessage report;
    report.setHeadString("ver", kVersion);
    report.setHeadString("seqId", makeUuidString());
    report.setHeadInt("cmd", kCmdReport);
    report.setHeadInt("status", 0);
    report.setHeadString("devId", devId_);
    report.setBodyString("mgAddr", mgAddr);
    report.setBodyInt("mgPort", mgPort_);
    report.setBodyString("signalServerAddr", signalAddr);
    report.setBodyInt("signalServerPort", signalPort);
    const std::string payload = MqttMessageParser().toJson(&report);
    const std::string topic = projectTopic(kTopicReport, project);
    // Checked just before publishing, so no report is sent once stop has begun, even when the loop
    // was already running.
    if (stopping_) return -1;
    int rc = publish(topic, payload, kCmdReport);
    ZV_LOG_INFO("publish topic %s result %d payload %s", topic.c_str(), rc, payload.c_str());
    printLine("publish " + topic + " result " + std::to_string(rc) + "\n");
    if (rc != 0) {
        ZV_LOG_INFO("subscribe [%s] failed.szPublishMsg = %s", topic.c_str(), payload.c_str());
        return -1;
    }
    ZV_LOG_INFO("subscribe [%s] success.", topic.c_str());
    return 0;
}

// ---- project ----

void ZvMqttClient::moveProject(const std::string& projectNo, const std::string& projectName) {
    // Runs while projectNo_ still holds the old number, so the old project's topics are the ones
    // removed.
    unsubscribeTopics();
    ZV_LOG_INFO("project number changed to %s; subscribing its topics", projectNo.c_str());
    {
        platform::MutexLock lock(lock_);
        projectNo_ = projectNo;
        // An empty name keeps the previous name; a local change of number passes no name.
        if (!projectName.empty()) projectName_ = projectName;
    }
    // The process-wide copy and cfg.ini follow at once, whether or not local configuration runs.
    JsonObject project;
    project.setBodyString("projectNo", projectNo);
    ParamManager::getInstance().setProject(&project);
    int rc = subscribeTopics();
    printLine(std::string("subscribeTopics ") + (rc == 0 ? "success" : "failed") + "\n");
    // The platform learns at once where the gateway of its project is.
    reportSoon();
}

void ZvMqttClient::syncProject() {
    const std::string owner = zvmg::projectNo();
    // The process-wide number is followed only when it is non-empty, is a valid topic level and
    // differs from this client's number.
    if (owner.empty() || !isValidProjectNo(owner) || owner == currentProjectNo()) return;
    moveProject(owner, "");
}

// ---- handlers ----

void ZvMqttClient::onMessage(const char* topic, const char* payload, int size) {
    // Once stopping_ is set, new messages are dropped before any parsing or project change.
    if (!topic || !payload || size <= 0 || stopping_) return;
    // Runs before the topic comparison, so messages are matched against the current project's
    // topics.
    syncProject();
    const std::string_view text(payload, static_cast<std::size_t>(size));
    const std::string t(topic);
    const std::string project = currentProjectNo();
    // The project answer is handled even before any project is known; resource topics need a
    // number.
    if (t == kTopicQueryProjectAck) {
        dealProjectInfo(text);
    } else if (project.empty()) {
        return;
    } else if (t == projectTopic(kTopicMediaConfig, project)) {
        dealMediaConfigInfo(text);
    } else if (t == projectTopic(kTopicTalkConfig, project)) {
        dealTalkConfigInfo(text);
    } else if (t == projectTopic(kTopicIpcConfig, project)) {
        dealIpcConfigInfo(text);
    }
}

void ZvMqttClient::handOver(std::unique_ptr<JsonObject> command) {
    LocalConfig* target = localConfig_.load();
    (target ? *target : LocalConfig::getInstance()).pushMsg(std::move(command));
}

void ZvMqttClient::dealProjectInfo(std::string_view payload) {
    if (payload.data() == nullptr) return;
    std::string projectNo, projectName;
    {
        // The parsed message lives only inside this scope, so its tree is freed before moveProject
        // and handOver run.
        MqttMessage m;
        MqttMessageParser().parse(payload, &m, MqttMessageParser::kNone);
        projectNo = m.getBodyString("projectNo");
        projectName = m.getBodyString("projectName");
    }
    ZV_LOG_INFO("project information from the platform: projectNo=%s", projectNo.c_str());
    // An unusable number is refused before anything changes, so no subscription, report or
    // projectConfig follows.
    if (!projectNo.empty() && !isValidProjectNo(projectNo)) {
        ZV_LOG_ERROR("project number of %zu characters from the platform refused: it cannot be a topic level",
                     projectNo.size());
        return;
    }
    // A number equal to the current one causes no move, but the projectConfig command below is
    // still handed over. An empty number is also handed over.
    if (!projectNo.empty() && projectNo != currentProjectNo()) moveProject(projectNo, projectName);
    auto msg = command("projectConfig", "");
    msg->setBodyString("projectNo", projectNo);
    msg->setBodyString("projectName", projectName);
    handOver(std::move(msg));
}

void ZvMqttClient::dealMediaConfigInfo(std::string_view payload) {
    if (payload.data() == nullptr) return;
    std::string seqId, mgId, signalAddr, mgAddr;
    int signalPort;
    std::optional<int> enable, interval, days, picSize, videoSize;
    {
        MqttMessage m;
        MqttMessageParser().parse(payload, &m, MqttMessageParser::kNone);
        seqId = m.getHeadString("seqId");
        mgId = m.getBodyString("mgId");
        signalAddr = m.getBodyString("signalServerAddr");
        mgAddr = m.getBodyString("mgAddr");
        // Read with getBodyInt, so a missing port gives the reader's default; the range check
        // below keeps that default out of the command.
        signalPort = m.getBodyInt("signalServerPort");
        enable = bodyInt(m, "enableVideoAndupload");
        interval = bodyInt(m, "fileUploadInterval");
        days = bodyInt(m, "fileMaxStorageDay");
        picSize = bodyInt(m, "imageMaxSize");
        videoSize = bodyInt(m, "videoMaxSize");
    }
    // Only what the message carries: a missing switch must not turn recording and upload off.
    if (enable || interval || days || picSize || videoSize)
        setOssUploadParamKeys(enable, interval, days, picSize, videoSize);

    if (!mgAddr.empty()) {
        if (!isValidMgAddr(mgAddr)) {
            ZV_LOG_ERROR(
                "gateway address from the platform refused: %zu characters, not an IPv4 address or host name",
                mgAddr.size());
        } else {
            {
                platform::MutexLock lock(lock_);
                mgAddr_ = mgAddr;
            }
            // Only an address that passes isValidMgAddr is stored in mgAddr_ and passed to
            // writeMgAddrIp.
            writeMgAddrIp(mgAddr);
            // The restarted thread reports the new address at once.
            stopSendMediaGatewayInfo();
            startSendMediaGatewayInfo();
        }
    }

    // The signalling command is handed over even when the gateway address was refused. The
    // acknowledgement covers only the signalling fields.
    auto msg = command("signalServerConfig", seqId);
    msg->setBodyString("nodeId", mgId);
    msg->setBodyString("nodeType", "DM");
    msg->setBodyString("signalServerIP", signalAddr);
    // A missing or impossible port is left out rather than stored as -1.
    if (signalPort >= 1 && signalPort <= 65535) msg->setBodyInt("signalServerPort", signalPort);
    handOver(std::move(msg));

    acknowledge(g_pTopicMediaConfigAck, "g_pTopicMediaConfigAck", seqId,
                !mgId.empty() && isAcceptableId(mgId) && !signalAddr.empty() && signalPort >= 1, "success");
}

void ZvMqttClient::dealTalkConfigInfo(std::string_view payload) {
    if (payload.data() == nullptr) return;
    std::string seqId, mediaId, devMac, devIp;
    int isDeleted;
    {
        MqttMessage m;
        MqttMessageParser().parse(payload, &m, MqttMessageParser::kNone);
        seqId = m.getHeadString("seqId");
        mediaId = m.getBodyString("mediaId");
        devMac = m.getBodyString("devMacAddr");
        devIp = m.getBodyString("devIP");
        isDeleted = m.getBodyInt("isDeleted");
    }
    if (!acceptableMediaId(mediaId)) {
        // A refused id is acknowledged as incomplete and nothing is handed over.
        acknowledge(g_pTopicTalkConfigAck, "g_pTopicTalkConfigAck", seqId, false, "success");
        return;
    }
    // 0 adds or updates the device and 1 deletes it. Any other value hands nothing over but is
    // still acknowledged.
    if (isDeleted == 0) {
        auto msg = command("videoTalkDeviceConfig", seqId);
        msg->setBodyString("deviceIp", devIp);
        msg->setBodyString("deviceTalkId", mediaId);
        // The plugin name is fixed for every talk device; the message does not choose it.
        msg->setBodyString("plugin_name", "ZVOR_LINUX_SDK");
        msg->setBodyString("devMacAddr", devMac);
        handOver(std::move(msg));
    } else if (isDeleted == 1) {
        handOver(deleteCommand(seqId, mediaId, devMac));
    }
    acknowledge(g_pTopicTalkConfigAck, "g_pTopicTalkConfigAck", seqId, !mediaId.empty(), "success");
}

void ZvMqttClient::dealIpcConfigInfo(std::string_view payload) {
    // Follows the same path as dealTalkConfigInfo: refuse an unacceptable id, add for 0, delete
    // for 1, acknowledge in all cases.
    if (payload.data() == nullptr) return;
    std::string seqId, mediaId, devIp, user, pwd, devMac, devType, mainRtsp, subRtsp;
    std::optional<int> devPort;
    int isDeleted;
    {
        MqttMessage m;
        MqttMessageParser().parse(payload, &m, MqttMessageParser::kNone);
        seqId = m.getHeadString("seqId");
        mediaId = m.getBodyString("mediaId");
        devIp = m.getBodyString("devIP");
        user = m.getBodyString("devUserName");
        pwd = m.getBodyString("devPwd");
        devMac = m.getBodyString("devMacAddr");
        devType = m.getBodyString("devType");
        mainRtsp = m.getBodyString("mainRtsp");
        subRtsp = m.getBodyString("subRtsp");
        devPort = bodyInt(m, "devPort");
        isDeleted = m.getBodyInt("isDeleted");
    }
    if (!acceptableMediaId(mediaId)) {
        acknowledge(g_pTopicIpcConfigAck, "g_pTopicIpcConfigAck", seqId, false, "sucess");
        return;
    }
    if (isDeleted == 0) {
        auto msg = command("cameraConfig", seqId);
        msg->setBodyString("cameraId", mediaId);
        msg->setBodyString("cameraIP", devIp);
        msg->setBodyString("cameraUserName", user);
        msg->setBodyString("cameraPassword", pwd);
        msg->setBodyString("devMacAddr", devMac);
        // The camera type is fixed. The platform's devType goes into equipType instead.
        msg->setBodyString("cameraType", "KLDVR_ONVIF");
        // Missing: left out rather than stored as -1; out of range: refused by the camera manager.
        if (devPort) msg->setBodyInt("cameraPort", *devPort);
        msg->setBodyString("equipType", devType);
        msg->setBodyString("mainRtspUri", mainRtsp);
        msg->setBodyString("subRtspUri", subRtsp);
        handOver(std::move(msg));
    } else if (isDeleted == 1) {
        handOver(deleteCommand(seqId, mediaId, devMac));
    }
    acknowledge(g_pTopicIpcConfigAck, "g_pTopicIpcConfigAck", seqId, !mediaId.empty(), "sucess");
}

void ZvMqttClient::acknowledge(const char* topicPattern, const char* topicName, const std::string& seqId,
                               bool complete, const char* successText) {
    MqttMessage ack;
    ack.setHeadString("ver", kVersion);
    // Uses the request's seqId, so the platform can match the acknowledgement to its message; an
    // empty seqId is sent as it is.
    ack.setHeadString("seqId", seqId);
    ack.setHeadInt("cmd", kCmdAck);
    // The head status is 1 for an acknowledgement; the body status carries the outcome.
    ack.setHeadInt("status", 1);
    ack.setHeadString("devId", devId_);
    ack.setBodyInt("index", 0);
    ack.setBodyInt("status", complete ? kAckComplete : kAckIncomplete);
    ack.setBodyString("message", complete ? successText : "param is null");
    const std::string payload = MqttMessageParser().toJson(&ack);
    // The topic uses the project number at send time. A failed publish is only printed and is not
    // tried again.
    const std::string topic = projectTopic(topicPattern, currentProjectNo());
    ZV_LOG_INFO("%s:%s, szPublishMsg:%s ", topicName, topic.c_str(), payload.c_str());
    if (publish(topic, payload, kCmdAck) != 0) printLine("publish " + topic + " failed\n");
}

}  // namespace zvmg
