// The built gateway program with the management platform: started while no broker is there it runs on;
// once the broker comes it asks for its project, subscribes, reports and answers configuration messages,
// and SIGTERM still ends it cleanly.

#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>

#include "core/mqtt/zv_mqtt_client.h"
#include "fixtures/gateway_program.h"
#include "fixtures/mqtt_broker.h"

namespace {

using namespace std::chrono_literals;

TEST(MqttProgram, GatewayRunsWithoutBrokerAndServesThePlatformOnceItComes) {
    fixtures::MosquittoBroker broker;
    // The platform's session outlives the broker restart below, so nothing sent while it reconnects is lost.
    fixtures::MqttPeer platform(broker.port(), "platform");
    ASSERT_TRUE(platform.subscribe("nm/up/#"));
    broker.stop();

    fixtures::GatewayProgram gw;
    testutil::writeFile(gw.dir().file("cfg.ini"), "[oss_info]\noss_project_no=P7\n", 0600);
    setenv("ZVMG_MQTT_PORT", std::to_string(broker.port()).c_str(), 1);
    platform::Child child = gw.run();
    unsetenv("ZVMG_MQTT_PORT");
    ASSERT_TRUE(gw.waitStarted()) << gw.log();
    // Reported by the MQTT layer's own thread once its first attempt failed.
    EXPECT_TRUE(testutil::waitFor([&] { return gw.logHas("connection to the MQTT server failed"); }));

    ASSERT_TRUE(broker.start());
    fixtures::MqttReceived report;
    ASSERT_TRUE(platform.waitTopic(zvmg::kTopicQueryProject, nullptr, 20s)) << gw.log();
    ASSERT_TRUE(platform.waitTopic(zvmg::projectTopic(zvmg::kTopicReport, "P7"), &report, 20s));
    EXPECT_EQ(report.payload.rfind("{\"body\":{\"mgAddr\":", 0), 0u) << report.payload;

    // A talk device message is answered on its acknowledgement topic (sent until the subscription is live).
    const std::string ackTopic = zvmg::projectTopic(zvmg::g_pTopicTalkConfigAck, "P7");
    ASSERT_TRUE(testutil::waitFor(
        [&] {
            platform.publish(zvmg::projectTopic(zvmg::kTopicTalkConfig, "P7"),
                             R"({"head":{"seqId":"p1"},"body":{"mediaId":"t-1","isDeleted":0}})");
            return platform.waitTopic(ackTopic, nullptr, 500ms);
        },
        15s));

    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    EXPECT_EQ(platform::waitChild(child), 0);
}

}  // namespace
