// The management platform client against a real mosquitto broker and a platform simulator (a plain
// libmosquitto client): project query and answer, subscriptions, reports, the four handlers with their
// acknowledgements and the local configuration commands they hand over, a project move, a broker restart,
// the session kept across starts, oversized payloads, and a stop under a flood of configurations.

#include "core/mqtt/zv_mqtt_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <thread>

#include "core/config.h"
#include "core/database/param_manager.h"
#include "core/local/local_config.h"
#include "core/mqtt/mqtt_message.h"
#include "fixtures/log_capture.h"
#include "fixtures/mqtt_broker.h"
#include "gateway/core/database/db_fixture.h"
#include "nmsdk/nmsdk.h"
#include "platform/ini.h"
#include "platform/log.h"
#include "platform/net.h"

namespace {

using namespace std::chrono_literals;
using fixtures::MqttReceived;

Json::Value json(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string err;
    r->parse(text.data(), text.data() + text.size(), &v, &err);
    return v;
}

// Standard output goes to a file while it lives.
class StdoutCapture {
  public:
    StdoutCapture() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int fd = open(dir_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~StdoutCapture() { restore(); }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    std::string text() {
        std::fflush(stdout);
        return testutil::readFile(dir_.file("out"));
    }
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
    }

  private:
    testutil::TempDir dir_;
    int saved_ = -1;
};

std::string topic(const char* pattern, const std::string& project) {
    return zvmg::projectTopic(pattern, project);
}

// The commands that local configuration carried out, as its table rows saw them.
struct Commands {
    std::mutex mutex;
    std::vector<std::string> seen;  // "<row>:<compact JSON of interesting keys>"
    std::vector<std::unique_ptr<zvmg::JsonObject>> messages;

    void add(const std::string& row, const zvmg::JsonObject& m) {
        std::lock_guard lock(mutex);
        seen.push_back(row);
        messages.push_back(std::make_unique<zvmg::JsonObject>(m));
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
    // The first message that reached `row`, or null.
    const zvmg::JsonObject* first(const std::string& row) {
        std::lock_guard lock(mutex);
        for (std::size_t i = 0; i < seen.size(); ++i)
            if (seen[i] == row) return messages[i].get();
        return nullptr;
    }
    // Waits for the first message of `row`.
    const zvmg::JsonObject* wait(const std::string& row) {
        testutil::waitFor([&] { return first(row) != nullptr; });
        return first(row);
    }
};

class MqttClientTest : public dbtest::GatewayDbTest {
  protected:
    void SetUp() override {
        dbtest::GatewayDbTest::SetUp();
        createTables();
        nmsdk::setTimings({.reconnectMinSeconds = 1, .reconnectMaxSeconds = 2});
        zvmg::ConfigCommandTable table;
        table.addCamera = [this](const zvmg::JsonObject& m) { commands_.add("addCamera", m); };
        table.deleteCamera = [this](const zvmg::JsonObject& m) { commands_.add("deleteCamera", m); };
        table.addTalkDevice = [this](const zvmg::JsonObject& m) { commands_.add("addTalkDevice", m); };
        table.deleteTalkDevice = [this](const zvmg::JsonObject& m) { commands_.add("deleteTalkDevice", m); };
        config_.setCommandTable(table);
        makeClient();
    }
    // A new client, as a restarted gateway has.
    void makeClient() {
        client_.reset();
        client_ = std::make_unique<zvmg::ZvMqttClient>();
        client_->setLocalConfig(&config_);
        client_->setMgPort(8999);
        client_->setReportInterval(1h);
    }
    void TearDown() override {
        client_.reset();
        config_.stop();
        dbtest::GatewayDbTest::TearDown();
    }

    // cfg.ini as the gateway reads it at start.
    void writeCfg(const std::string& text) {
        testutil::writeFile(zvmg::cfgIniPath(), text, 0600);
        zvmg::resetConfigForTest();
        ASSERT_EQ(zvmg::getSignalServerUrl(), 0);
    }
    void startLocalConfig() {
        int port;
        {
            fixtures::UdpPeer probe;
            port = probe.port();
        }
        ASSERT_EQ(config_.start("127.0.0.1", port), 0);
    }
    // The client as start sets it up, towards the test's broker.
    void startClient(const std::string& project = zvmg::projectNo()) {
        client_->setProjectNo(project);
        client_->setMgAddr(zvmg::mgAddrIp());
        ASSERT_EQ(client_->initMqtt("127.0.0.1", broker_.port()), 0);
    }
    // Waits until the client's subscriptions are live: the broker delivers a probe on `t`.
    bool subscribed(const std::string& project) {
        return testutil::waitFor([&] { return client_->subscribedTopics().size() == 3; }) &&
               client_->currentProjectNo() == project;
    }
    // Publishes `payload` on `t` until the acknowledgement topic shows an answer with `seqId`.
    bool ackFor(const std::string& t, const std::string& payload, const std::string& ackTopic,
                const std::string& seqId, MqttReceived* out) {
        auto match = [&](const MqttReceived& m) {
            return m.topic == ackTopic && json(m.payload)["head"]["seqId"] == seqId;
        };
        return testutil::waitFor(
            [&] {
                platform_.publish(t, payload);
                return platform_.waitFor(match, out, 500ms);
            },
            10s);
    }

    fixtures::MosquittoBroker broker_;
    fixtures::MqttPeer platform_{broker_.port(), "platform"};
    zvmg::LocalConfig config_;
    Commands commands_;
    std::unique_ptr<zvmg::ZvMqttClient> client_;
};

std::string ipcMessage(const std::string& seqId, int isDeleted, bool withMediaId = true) {
    std::string body =
        std::string(R"({"devIP":"127.0.0.1","devUserName":"admin","devPwd":"s3cret","devMacAddr":"aa:bb",)") +
        R"("devType":"IPC","mainRtsp":"rtsp://127.0.0.1/main","subRtsp":"rtsp://127.0.0.1/sub",)" +
        R"("devPort":554,"isDeleted":)" + std::to_string(isDeleted);
    if (withMediaId) body += R"(,"mediaId":"cam-1")";
    return R"({"head":{"ver":"1.1.0","seqId":")" + seqId + R"(","cmd":2001},"body":)" + body + "}}";
}

// With a project number at start: the answer topic and three resource topics are subscribed, the query
// goes out as exact envelope, and the first report comes at once with " " / 10989 and the host's address.
TEST_F(MqttClientTest, StartWithProjectSubscribesQueriesAndReports) {
    ASSERT_TRUE(platform_.subscribe("nm/up/#"));
    writeCfg("[oss_info]\noss_project_no=P1\n");
    startClient();
    ASSERT_TRUE(subscribed("P1"));
    EXPECT_EQ(client_->subscribedTopics(),
              (std::set<std::string>{topic(zvmg::kTopicMediaConfig, "P1"), topic(zvmg::kTopicIpcConfig, "P1"),
                                     topic(zvmg::kTopicTalkConfig, "P1")}));

    MqttReceived query;
    ASSERT_TRUE(platform_.waitTopic(zvmg::kTopicQueryProject, &query));
    Json::Value q = json(query.payload);
    EXPECT_EQ(query.payload.back(), '\n');
    EXPECT_TRUE(q["body"].isNull());
    EXPECT_EQ(q["head"]["cmd"].asInt(), 38913);
    EXPECT_EQ(q["head"]["status"].asInt(), 0);
    EXPECT_EQ(q["head"]["ver"].asString(), "1.1.0");
    EXPECT_EQ(q["head"]["seqId"].asString().size(), 36u);
    EXPECT_EQ(q["head"]["devId"].asString(), client_->devId());
    EXPECT_EQ(query.payload.rfind("{\"body\":null,\"head\":{\"cmd\":38913,", 0), 0u) << query.payload;

    MqttReceived report;
    ASSERT_TRUE(platform_.waitTopic(topic(zvmg::kTopicReport, "P1"), &report));
    Json::Value r = json(report.payload);
    EXPECT_EQ(r["head"]["cmd"].asInt(), 2004);
    EXPECT_EQ(r["body"]["signalServerAddr"].asString(), " ");
    EXPECT_EQ(r["body"]["signalServerPort"].asInt(), 10989);
    EXPECT_EQ(r["body"]["mgPort"].asInt(), 8999);
    EXPECT_EQ(r["body"]["mgAddr"].asString(), platform::firstLocalIpv4());
}

// No project number: the query is answered by the platform; the client takes the number (with cfg.ini
// and the process's copy), subscribes its three topics and reports at once.
TEST_F(MqttClientTest, ProjectAnswerSubscribesAndReportsAtOnce) {
    ASSERT_TRUE(platform_.subscribe("nm/up/#"));
    startLocalConfig();
    startClient("");
    ASSERT_TRUE(platform_.waitTopic(zvmg::kTopicQueryProject));
    EXPECT_TRUE(client_->subscribedTopics().empty());
    ASSERT_TRUE(testutil::waitFor([&] {
        platform_.publish(zvmg::kTopicQueryProjectAck,
                          R"({"head":{"seqId":"a1"},"body":{"projectNo":"P2","projectName":"Tower"}})");
        return testutil::waitFor([&] { return client_->currentProjectNo() == "P2"; }, 300ms);
    }));
    ASSERT_TRUE(subscribed("P2"));
    ASSERT_TRUE(platform_.waitTopic(topic(zvmg::kTopicReport, "P2")));
    EXPECT_EQ(zvmg::projectNo(), "P2");
    EXPECT_EQ(platform::ini::getString(zvmg::cfgIniPath(), "oss_info", "oss_project_no", ""), "P2");

    // The same number again changes nothing; numbers that are no single topic level are refused.
    const auto before = client_->subscribedTopics();
    for (const char* bad : {"P2", "a/b", "+", "#", "..", "P\n3"}) {
        Json::Value answer;
        answer["body"]["projectNo"] = bad;
        ASSERT_TRUE(platform_.publish(zvmg::kTopicQueryProjectAck,
                                      Json::writeString(Json::StreamWriterBuilder(), answer)));
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(client_->subscribedTopics(), before);
    EXPECT_EQ(client_->currentProjectNo(), "P2");
    EXPECT_EQ(zvmg::projectNo(), "P2");
}

// A camera: "cameraConfig" with the platform's values, the exact acknowledgement ("sucess", 20299,
// seqId echoed) on the ipc acknowledgement topic; "isDeleted" 1 deletes; no "mediaId" gives 20039.
TEST_F(MqttClientTest, CameraConfigurationIsHandedOverAndAcknowledged) {
    ASSERT_TRUE(platform_.subscribe("nm/up/app-nms/ack/#"));
    writeCfg("[oss_info]\noss_project_no=P1\n");
    startLocalConfig();
    testutil::LogCapture log;
    startClient();
    ASSERT_TRUE(subscribed("P1"));
    const std::string ackTopic = topic(zvmg::g_pTopicIpcConfigAck, "P1");

    MqttReceived ack;
    ASSERT_TRUE(ackFor(topic(zvmg::kTopicIpcConfig, "P1"), ipcMessage("seq-1", 0), ackTopic, "seq-1", &ack));
    EXPECT_EQ(ack.payload,
              "{\"body\":{\"index\":0,\"message\":\"sucess\",\"status\":20299},\"head\":{\"cmd\":2002,"
              "\"devId\":\"" +
                  client_->devId() + "\",\"seqId\":\"seq-1\",\"status\":1,\"ver\":\"1.1.0\"}}\n");
    const zvmg::JsonObject* cam = commands_.wait("addCamera");
    ASSERT_NE(cam, nullptr);
    EXPECT_EQ(cam->getHeadString("cmd"), "cameraConfig");
    EXPECT_EQ(cam->getHeadString("msgId"), "seq-1");
    EXPECT_EQ(cam->getBodyString("cameraId"), "cam-1");
    EXPECT_EQ(cam->getBodyString("cameraType"), "KLDVR_ONVIF");
    EXPECT_EQ(cam->getBodyInt("cameraPort"), 554);
    EXPECT_EQ(cam->getBodyString("cameraPassword"), "s3cret");
    EXPECT_EQ(cam->getBodyString("mainRtspUri"), "rtsp://127.0.0.1/main");
    EXPECT_EQ(cam->getBodyString("equipType"), "IPC");

    ASSERT_TRUE(ackFor(topic(zvmg::kTopicIpcConfig, "P1"), ipcMessage("seq-2", 1), ackTopic, "seq-2", &ack));
    // "deleteDevice" runs the talk device row, then the camera row.
    const zvmg::JsonObject* del = commands_.wait("deleteCamera");
    ASSERT_NE(del, nullptr);
    EXPECT_EQ(del->getHeadString("cmd"), "deleteDevice");
    EXPECT_EQ(del->getBodyString("deviceId"), "cam-1");

    ASSERT_TRUE(
        ackFor(topic(zvmg::kTopicIpcConfig, "P1"), ipcMessage("seq-3", 0, false), ackTopic, "seq-3", &ack));
    Json::Value a = json(ack.payload);
    EXPECT_EQ(a["body"]["status"].asInt(), 20039);
    EXPECT_EQ(a["body"]["message"].asString(), "param is null");

    // An id the tables cannot hold is refused and acknowledged so, for either kind of device; a camera
    // without "devPort" is handed over without a port rather than with -1.
    ASSERT_TRUE(ackFor(topic(zvmg::kTopicIpcConfig, "P1"),
                       R"({"head":{"seqId":"seq-4"},"body":{"mediaId":"cam\u0000bin","isDeleted":0}})",
                       ackTopic, "seq-4", &ack));
    EXPECT_EQ(json(ack.payload)["body"]["status"].asInt(), 20039);
    const std::string talkAck = topic(zvmg::g_pTopicTalkConfigAck, "P1");
    ASSERT_TRUE(ackFor(topic(zvmg::kTopicTalkConfig, "P1"),
                       R"({"head":{"seqId":"seq-5"},"body":{"mediaId":"talk\n1","isDeleted":0}})", talkAck,
                       "seq-5", &ack));
    EXPECT_EQ(json(ack.payload)["body"]["status"].asInt(), 20039);
    ASSERT_TRUE(ackFor(topic(zvmg::kTopicIpcConfig, "P1"),
                       R"({"head":{"seqId":"seq-6"},"body":{"mediaId":"cam-2","isDeleted":0}})", ackTopic,
                       "seq-6", &ack));
    EXPECT_EQ(json(ack.payload)["body"]["status"].asInt(), 20299);
    // Commands run in order: once cam-2 is there, the refused ones have had their turn.
    ASSERT_TRUE(testutil::waitFor([&] {
        std::lock_guard lock(commands_.mutex);
        return !commands_.messages.empty() && commands_.messages.back()->getBodyString("cameraId") == "cam-2";
    }));
    {
        std::lock_guard lock(commands_.mutex);
        EXPECT_FALSE(commands_.messages.back()->findBodyInt("cameraPort"));
        for (std::size_t i = 0; i < commands_.seen.size(); ++i) {
            EXPECT_NE(commands_.seen[i], "addTalkDevice");
            const std::string id = commands_.messages[i]->getBodyString("cameraId");
            EXPECT_TRUE(id == "cam-1" || id == "cam-2" || id.empty()) << commands_.seen[i];
        }
    }

    // The camera password never reaches the log.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

// Talk devices and the media configuration: their commands, acknowledgements and cfg.ini writes.
TEST_F(MqttClientTest, TalkAndMediaConfiguration) {
    ASSERT_TRUE(platform_.subscribe("nm/up/#"));
    writeCfg("[oss_info]\noss_project_no=P1\n[file_path_info]\nenable_record=1\nenable_oss_upload=1\n");
    // The stored signalling server reaches a report once local configuration has carried the command out.
    client_->setReportInterval(500ms);
    startLocalConfig();
    startClient();
    ASSERT_TRUE(subscribed("P1"));

    MqttReceived ack;
    const std::string talkAck = topic(zvmg::g_pTopicTalkConfigAck, "P1");
    ASSERT_TRUE(
        ackFor(topic(zvmg::kTopicTalkConfig, "P1"),
               R"({"head":{"seqId":"t1"},"body":{"mediaId":"talk-1","devIP":"127.0.0.1","isDeleted":0}})",
               talkAck, "t1", &ack));
    EXPECT_EQ(json(ack.payload)["body"]["status"].asInt(), 20299);
    EXPECT_EQ(json(ack.payload)["body"]["message"].asString(), "success");
    const zvmg::JsonObject* talk = commands_.wait("addTalkDevice");
    ASSERT_NE(talk, nullptr);
    EXPECT_EQ(talk->getHeadString("cmd"), "videoTalkDeviceConfig");
    EXPECT_EQ(talk->getBodyString("deviceTalkId"), "talk-1");
    EXPECT_EQ(talk->getBodyString("plugin_name"), "ZVOR_LINUX_SDK");

    ASSERT_TRUE(ackFor(topic(zvmg::kTopicTalkConfig, "P1"),
                       R"({"head":{"seqId":"t2"},"body":{"isDeleted":0}})", talkAck, "t2", &ack));
    EXPECT_EQ(json(ack.payload)["body"]["status"].asInt(), 20039);
    EXPECT_EQ(json(ack.payload)["body"]["message"].asString(), "param is null");

    // Media configuration without a usable port and without the upload switch: acknowledged 20039, the
    // keys it carries are written, the switch is left as it was.
    const std::string mediaAck = topic(zvmg::g_pTopicMediaConfigAck, "P1");
    ASSERT_TRUE(ackFor(topic(zvmg::kTopicMediaConfig, "P1"),
                       R"({"head":{"seqId":"m1"},"body":{"mgId":"gw-1","signalServerAddr":"127.0.0.1",)"
                       R"("signalServerPort":0,"fileUploadInterval":45}})",
                       mediaAck, "m1", &ack));
    EXPECT_EQ(json(ack.payload)["body"]["status"].asInt(), 20039);
    const std::string ini = zvmg::cfgIniPath();
    EXPECT_EQ(platform::ini::getString(ini, "file_path_info", "interval_time", ""), "45");
    EXPECT_EQ(platform::ini::getString(ini, "file_path_info", "enable_record", ""), "1");
    EXPECT_EQ(platform::ini::getString(ini, "file_path_info", "enable_oss_upload", ""), "1");

    // A complete one: acknowledged "success", the signalling server is stored, and a new gateway address
    // is written; the reports carry both.
    const std::size_t seen = platform_.count();
    ASSERT_TRUE(ackFor(topic(zvmg::kTopicMediaConfig, "P1"),
                       R"({"head":{"seqId":"m2"},"body":{"mgId":"gw-1","signalServerAddr":"127.0.0.1",)"
                       R"("signalServerPort":7000,"mgAddr":"10.1.2.3","enableVideoAndupload":0}})",
                       mediaAck, "m2", &ack));
    EXPECT_EQ(json(ack.payload)["body"]["status"].asInt(), 20299);
    EXPECT_EQ(json(ack.payload)["body"]["message"].asString(), "success");
    EXPECT_EQ(platform::ini::getString(ini, "file_path_info", "mgAddrIP", ""), "10.1.2.3");
    EXPECT_EQ(platform::ini::getString(ini, "file_path_info", "enable_record", ""), "0");
    ASSERT_TRUE(testutil::waitFor([] { return zvmg::ParamManager::getInstance().getParams().has_value(); }));
    MqttReceived report;
    ASSERT_TRUE(platform_.waitFor(
        [](const MqttReceived& m) {
            return m.topic == topic(zvmg::kTopicReport, "P1") &&
                   json(m.payload)["body"]["signalServerPort"] == 7000 &&
                   json(m.payload)["body"]["mgAddr"] == "10.1.2.3";
        },
        &report, 10s, seen));
    EXPECT_EQ(json(report.payload)["body"]["mgAddr"].asString(), "10.1.2.3");
    EXPECT_EQ(json(report.payload)["body"]["signalServerAddr"].asString(), "127.0.0.1");

    // An address that is neither IPv4 nor a host name is refused.
    ASSERT_TRUE(ackFor(topic(zvmg::kTopicMediaConfig, "P1"),
                       R"({"head":{"seqId":"m3"},"body":{"mgAddr":"10.0.0.1/../x"}})", mediaAck, "m3", &ack));
    EXPECT_EQ(platform::ini::getString(ini, "file_path_info", "mgAddrIP", ""), "10.1.2.3");
    EXPECT_EQ(client_->currentMgAddr(), "10.1.2.3");
}

// Project moved from A to B: A's topics are ignored, B's handled; acknowledgements and reports go to B.
TEST_F(MqttClientTest, ProjectMoveFollowsTheNewNumber) {
    ASSERT_TRUE(platform_.subscribe("nm/up/#"));
    writeCfg("[oss_info]\noss_project_no=A\n");
    startLocalConfig();
    startClient();
    ASSERT_TRUE(subscribed("A"));
    // Sent until the client, which connects in the background, has it.
    ASSERT_TRUE(testutil::waitFor([&] {
        platform_.publish(zvmg::kTopicQueryProjectAck, R"({"body":{"projectNo":"B"}})");
        return testutil::waitFor([&] { return client_->currentProjectNo() == "B"; }, 300ms);
    }));
    ASSERT_TRUE(subscribed("B"));
    ASSERT_TRUE(platform_.waitTopic(topic(zvmg::kTopicReport, "B")));

    MqttReceived ack;
    ASSERT_TRUE(ackFor(topic(zvmg::kTopicIpcConfig, "B"), ipcMessage("on-b", 0),
                       topic(zvmg::g_pTopicIpcConfigAck, "B"), "on-b", &ack));
    ASSERT_TRUE(platform_.publish(topic(zvmg::kTopicIpcConfig, "A"), ipcMessage("on-a", 0)));
    std::this_thread::sleep_for(700ms);
    for (const auto& m : platform_.received()) {
        EXPECT_NE(m.topic, topic(zvmg::g_pTopicIpcConfigAck, "A"));
        EXPECT_NE(json(m.payload)["head"]["seqId"].asString(), "on-a");
    }
    EXPECT_EQ(zvmg::projectNo(), "B");
}

// The broker restarts while the gateway runs: it reconnects, its subscriptions work again, and a
// report made while the broker was down arrives after the restart.
TEST_F(MqttClientTest, BrokerRestart) {
    ASSERT_TRUE(platform_.subscribe("nm/up/#"));
    writeCfg("[oss_info]\noss_project_no=P1\n");
    client_->setReportInterval(1500ms);
    startLocalConfig();
    startClient();
    ASSERT_TRUE(subscribed("P1"));
    ASSERT_TRUE(platform_.waitTopic(topic(zvmg::kTopicReport, "P1")));

    broker_.stop();
    // At least one report interval passes while the broker is down.
    std::this_thread::sleep_for(2500ms);
    const std::size_t before = platform_.count();
    ASSERT_TRUE(broker_.start());
    ASSERT_TRUE(platform_.waitTopic(topic(zvmg::kTopicReport, "P1"), nullptr, 15s, before));

    MqttReceived ack;
    ASSERT_TRUE(ackFor(topic(zvmg::kTopicIpcConfig, "P1"), ipcMessage("after", 0),
                       topic(zvmg::g_pTopicIpcConfigAck, "P1"), "after", &ack));
}

// Without the local configuration endpoint the camera message is still acknowledged, and nothing is added.
TEST_F(MqttClientTest, WithoutLocalConfigurationCommandsChangeNothing) {
    ASSERT_TRUE(platform_.subscribe("nm/up/#"));
    writeCfg("[oss_info]\noss_project_no=P1\n[local_config_port]\nlocal_config_port_udp=0\n");
    startClient();
    ASSERT_TRUE(subscribed("P1"));
    MqttReceived ack;
    ASSERT_TRUE(ackFor(topic(zvmg::kTopicIpcConfig, "P1"), ipcMessage("no-lc", 0),
                       topic(zvmg::g_pTopicIpcConfigAck, "P1"), "no-lc", &ack));
    EXPECT_EQ(json(ack.payload)["body"]["status"].asInt(), 20299);
    EXPECT_EQ(json(ack.payload)["body"]["message"].asString(), "sucess");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(commands_.count(), 0u);
}

// The platform's commands sent while the gateway was away (stopped, then started again as a new
// client) reach it after it is back: the same client id each start, and a session the broker keeps.
TEST_F(MqttClientTest, CommandsSentWhileAwayArriveAfterTheNextStart) {
    ASSERT_TRUE(platform_.subscribe("nm/#"));
    writeCfg("[oss_info]\noss_project_no=P1\n");
    startLocalConfig();
    startClient();
    ASSERT_TRUE(subscribed("P1"));
    MqttReceived ack;
    const std::string ipc = topic(zvmg::kTopicIpcConfig, "P1");
    const std::string ackTopic = topic(zvmg::g_pTopicIpcConfigAck, "P1");
    ASSERT_TRUE(ackFor(ipc, ipcMessage("before", 0), ackTopic, "before", &ack));
    client_->stop();

    const std::size_t seen = platform_.count();
    ASSERT_TRUE(platform_.publish(ipc, ipcMessage("away", 0)));
    // Routed by the broker (the platform listens on the same topic) while the gateway is gone.
    ASSERT_TRUE(platform_.waitFor(
        [&](const MqttReceived& m) { return m.topic == ipc && json(m.payload)["head"]["seqId"] == "away"; },
        nullptr, 10s, seen));
    makeClient();
    startClient();
    EXPECT_TRUE(platform_.waitFor(
        [&](const MqttReceived& m) {
            return m.topic == ackTopic && json(m.payload)["head"]["seqId"] == "away";
        },
        &ack, 15s, seen));
}

// A payload over the limit is dropped with one line before it is parsed or handled; standard output
// lines are cut like log lines. Messages after it are handled as usual.
TEST_F(MqttClientTest, OversizedPayloadIsDroppedAndStdoutLinesAreCapped) {
    ASSERT_TRUE(platform_.subscribe("nm/up/app-nms/ack/#"));
    writeCfg("[oss_info]\noss_project_no=P1\n");
    startLocalConfig();
    testutil::LogCapture log;
    StdoutCapture out;
    startClient();
    ASSERT_TRUE(subscribed("P1"));
    const std::string ipc = topic(zvmg::kTopicIpcConfig, "P1");
    const std::string ackTopic = topic(zvmg::g_pTopicIpcConfigAck, "P1");
    auto padded = [](const std::string& seqId, std::size_t size) {
        std::string m = ipcMessage(seqId, 0);
        m.insert(m.size() - 2, ",\"pad\":\"" + std::string(size - m.size() - 10, 'x') + "\"");
        return m;
    };
    MqttReceived ack;
    // Just under the limit: handled, and printed cut.
    ASSERT_TRUE(ackFor(ipc, padded("large", zvmg::kMaxMqttPayload), ackTopic, "large", &ack));
    for (const char* seqId : {"huge-1", "huge-2"})
        ASSERT_TRUE(platform_.publish(ipc, padded(seqId, 10u << 20)));
    ASSERT_TRUE(ackFor(ipc, ipcMessage("after", 0), ackTopic, "after", &ack));
    out.restore();

    for (const auto& m : platform_.received())
        EXPECT_EQ(json(m.payload)["head"]["seqId"].asString().rfind("huge", 0), std::string::npos);
    // One line at most per message (the second within the throttle's interval is held back).
    EXPECT_GE(log.count("dropped: over 65536 bytes"), 1);
    EXPECT_LE(log.count("dropped: over 65536 bytes"), 2);
    const std::string printed = out.text();
    std::size_t longest = 0;
    for (std::size_t start = 0, end; start < printed.size(); start = end + 1) {
        end = printed.find('\n', start);
        if (end == std::string::npos) end = printed.size();
        longest = std::max(longest, end - start);
    }
    EXPECT_GT(longest, 1000u);
    EXPECT_LE(longest, platform::log::kMessageCapacity);
    for (const auto& line : log.lines())
        EXPECT_LE(line.size(), platform::log::kMessageCapacity) << line.size();
}

// A stop while the platform floods media configurations (each writes cfg.ini and restarts the report
// thread): once stop returns nothing more is handled or reported, and every thread it started is joined.
TEST_F(MqttClientTest, StopUnderAFloodOfConfigurationsEndsEverything) {
    ASSERT_TRUE(platform_.subscribe("nm/up/#"));
    writeCfg("[oss_info]\noss_project_no=P1\n");
    startLocalConfig();
    const int idle = testutil::dirEntries("/proc/self/task");
    startClient();
    ASSERT_TRUE(subscribed("P1"));
    const std::string media = topic(zvmg::kTopicMediaConfig, "P1");
    const std::string mediaAck = topic(zvmg::g_pTopicMediaConfigAck, "P1");
    const std::string report = topic(zvmg::kTopicReport, "P1");
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        for (int i = 0; flooding; ++i) {
            platform_.publish(media, R"({"head":{"seqId":"f)" + std::to_string(i) +
                                         R"("},"body":{"mgId":"gw-1","signalServerAddr":"127.0.0.1",)"
                                         R"("signalServerPort":7000,"mgAddr":"10.0.0.)" +
                                         std::to_string(1 + i % 200) + R"("}})");
            std::this_thread::sleep_for(3ms);
        }
    });
    auto count = [&](const std::string& t) {
        std::size_t n = 0;
        for (const auto& m : platform_.received()) n += m.topic == t;
        return n;
    };
    EXPECT_TRUE(testutil::waitFor([&] { return count(mediaAck) > 10 && count(report) > 3; }, 15s))
        << count(mediaAck) << " acknowledgements, " << count(report) << " reports";
    client_->stop();
    // What left before stop returned may still be on its way; after that nothing more comes.
    std::this_thread::sleep_for(300ms);
    const std::size_t acks = count(mediaAck), reports = count(report);
    const std::string addr = platform::ini::getString(zvmg::cfgIniPath(), "file_path_info", "mgAddrIP", "");
    std::this_thread::sleep_for(700ms);
    flooding = false;
    flood.join();
    EXPECT_EQ(count(mediaAck), acks);
    EXPECT_EQ(count(report), reports);
    EXPECT_EQ(platform::ini::getString(zvmg::cfgIniPath(), "file_path_info", "mgAddrIP", ""), addr);
    EXPECT_EQ(testutil::dirEntries("/proc/self/task"), idle);
}

}  // namespace
