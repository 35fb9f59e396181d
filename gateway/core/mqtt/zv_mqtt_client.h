#pragma once
// The gateway's link to the management platform over MQTT: asks for the project number, subscribes the
// project's resource configuration topics, reports the gateway's address and signalling server at an
// interval, and turns the platform's configuration messages into local configuration commands (carried
// out by LocalConfig like UDP commands, without a reply), each acknowledged on its topic.
//
// The project number has one owner: the process-wide copy (with cfg.ini), which this client follows;
// a number from the platform changes all three together. A number is used only when it is a single
// topic level and folder name (isValidProjectNo).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "platform/sync/mutex.h"
#include "platform/sync/thread.h"

namespace zvmg {

class JsonObject;
class LocalConfig;

// Topics; %s is the project number.
inline constexpr const char* kTopicQueryProject = "nm/up/app-nms/queryProject";
inline constexpr const char* kTopicQueryProjectAck = "nm/down/nms-app/ack/queryProject";
inline constexpr const char* kTopicMediaConfig = "nm/down/nms-app/setResource/sys/V1/%s/media/config";
inline constexpr const char* kTopicTalkConfig = "nm/down/nms-app/setResource/sys/V1/%s/media/dev";
inline constexpr const char* kTopicIpcConfig = "nm/down/nms-app/setResource/sys/V1/%s/media/ipc";
inline constexpr const char* g_pTopicMediaConfigAck = "nm/up/app-nms/ack/setResource/sys/V1/%s/media/config";
inline constexpr const char* g_pTopicTalkConfigAck = "nm/up/app-nms/ack/setResource/sys/V1/%s/media/dev";
inline constexpr const char* g_pTopicIpcConfigAck = "nm/up/app-nms/ack/setResource/sys/V1/%s/media/ipc";
inline constexpr const char* kTopicReport = "nm/up/app-nms/uploadData/sys/V1/%s/mediaGateway";

// Command numbers of the envelope's head "cmd".
inline constexpr int kCmdQueryProject = 38913;
inline constexpr int kCmdReport = 2004;
inline constexpr int kCmdAck = 2002;
// Acknowledgement body "status": "OK" and "NG" as big-endian 16-bit numbers.
inline constexpr int kAckComplete = 20299;
inline constexpr int kAckIncomplete = 20039;

// Longest MQTT payload handled; longer ones are dropped with a log line before they are parsed or
// printed. The platform's largest message (a camera with its RTSP addresses) is well under 4 KiB; the
// limit leaves a wide margin while keeping the parse of a hostile message to a few hundred KiB.
inline constexpr std::size_t kMaxMqttPayload = 64 * 1024;

// The topic with the project number in place of %s.
std::string projectTopic(const char* pattern, const std::string& projectNo);

// A gateway address the platform may set: dotted IPv4 or a host name, at most 35 characters.
bool isValidMgAddr(const std::string& address);

class ZvMqttClient {
  public:
    // The process's client, made on first use and never destroyed.
    static ZvMqttClient& getInstance();

    // Asks the MQTT layer for the host's MAC address (devId). Tests make their own instances.
    ZvMqttClient();
    // What stop does.
    ~ZvMqttClient();
    ZvMqttClient(const ZvMqttClient&) = delete;
    ZvMqttClient& operator=(const ZvMqttClient&) = delete;

    // Before initMqtt. A project number that is not acceptable is refused (logged) and leaves it empty.
    void setProjectNo(const std::string& projectNo) EXCLUDES(lock_);
    void setMgAddr(const std::string& address) EXCLUDES(lock_);
    void setMgPort(int port);
    // Where the derived commands go (default: the process's LocalConfig).
    void setLocalConfig(LocalConfig* config);
    // The report interval; zero takes cfg.ini's sendMGInfo_interval_time (below 1: 300 s).
    void setReportInterval(std::chrono::milliseconds interval);

    // Starts the MQTT layer towards host:port, subscribes, asks for the project number and starts the
    // report thread. 0; -1 bad arguments or a subscription failed.
    int initMqtt(const char* host, int port);
    // Ends the MQTT layer, then the report thread: once it is called no new message is handled and no
    // report is sent (a handler already running finishes), and both threads are joined when it returns.
    void stop();

    int subscribeTopics() EXCLUDES(lock_);
    int unsubscribeTopics() EXCLUDES(lock_);
    int queyProjectNo();

    // Does nothing once stop has begun.
    void startSendMediaGatewayInfo() EXCLUDES(reportMutex_);
    void stopSendMediaGatewayInfo() EXCLUDES(reportMutex_);

    // The four handlers, on the MQTT layer's thread.
    void dealProjectInfo(std::string_view payload) EXCLUDES(lock_);
    void dealMediaConfigInfo(std::string_view payload) EXCLUDES(lock_);
    void dealTalkConfigInfo(std::string_view payload) EXCLUDES(lock_);
    void dealIpcConfigInfo(std::string_view payload) EXCLUDES(lock_);

    // One received message: logged without secrets, then handed to the handler of its topic.
    void onMessage(const char* topic, const char* payload, int size) EXCLUDES(lock_);

    std::string devId() const { return devId_; }
    std::string currentProjectNo() EXCLUDES(lock_);
    std::string currentMgAddr() EXCLUDES(lock_);
    std::set<std::string> subscribedTopics() EXCLUDES(lock_);

  private:
    // Body of the report thread: 0 when stopped.
    int sendMediaGatewayInfo() EXCLUDES(reportMutex_);
    // One report; 0 handed to the MQTT layer.
    int sendReport() EXCLUDES(lock_);
    // Moves the resource subscriptions to `projectNo` and makes it the process's number (cfg.ini too).
    void moveProject(const std::string& projectNo, const std::string& projectName) EXCLUDES(lock_);
    // Follows a number that changed elsewhere (a local "projectConfig").
    void syncProject() EXCLUDES(lock_);
    void acknowledge(const char* topicPattern, const char* topicName, const std::string& seqId, bool complete,
                     const char* successText) EXCLUDES(lock_);
    void handOver(std::unique_ptr<JsonObject> command);
    std::chrono::milliseconds reportInterval() const;
    void reportSoon() EXCLUDES(reportMutex_);

    std::string devId_;
    std::atomic<int> mgPort_{0};
    std::atomic<LocalConfig*> localConfig_{nullptr};
    std::atomic<long long> reportIntervalMs_{0};
    // Set by stop before anything else, cleared by initMqtt.
    std::atomic<bool> stopping_{false};

    // Guards the project, the gateway address and the subscriptions; never held across a call into the
    // MQTT layer or while waiting for the report thread.
    platform::Mutex lock_;
    std::string projectNo_ GUARDED_BY(lock_);
    std::string projectName_ GUARDED_BY(lock_);
    std::string mgAddr_ GUARDED_BY(lock_);
    std::set<std::string> subscribed_ GUARDED_BY(lock_);

    // Serialises starting and stopping the report thread.
    platform::Mutex reportLife_;
    platform::Thread reporter_ GUARDED_BY(reportLife_);
    platform::Mutex reportMutex_ ACQUIRED_AFTER(reportLife_);
    platform::CondVar reportWake_;
    bool reportStop_ GUARDED_BY(reportMutex_) = false;
    // A new project number: report now instead of at the end of the interval.
    bool reportNow_ GUARDED_BY(reportMutex_) = false;
};

}  // namespace zvmg
