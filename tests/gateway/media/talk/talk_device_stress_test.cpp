// Plug-in callbacks from the plug-in's own threads and from inside logout while devices are added,
// changed, talked to and deleted at the same time. Run under the asan and tsan presets: no deadlock, no
// use of a deleted device, no data race.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "talk_fixture.h"

namespace {

class TalkStressTest : public talktest::TalkTest {};

TEST_F(TalkStressTest, CallbacksDuringConfigurationAndTalksReachOnlyLiveDevices) {
    install(ZV_PLUGIN_STAND_IN, "RelayTalk/libRelayTalk.so");
    install(ZV_PLUGIN_INTERCOM, "libIntercomTalk.so");
    // Computer devices log in to IntercomTalk too; nobody answers here, so it gives up quickly.
    testutil::writeFile(dir_.file("IntercomTalk.ini"), "[intercom]\nanswer_ms=100\n");
    setRelayServer(7000);
    constexpr int kDevices = 6;
    std::string ids;
    for (int i = 0; i < kDevices; ++i) ids += "d" + std::to_string(i) + ",d" + std::to_string(i) + "_proxy,";
    // The first device loads the stand-in, so the test can reach its exports.
    zvmg::JsonObject first = talkConfig("d0", "PEER_TECH_SDK");
    mgr().addTalkDevice(&first);
    talktest::StandIn relay(dir_.file("RelayTalk/libRelayTalk.so"));
    ASSERT_TRUE(relay.loaded());
    std::vector<std::shared_ptr<talktest::MediaRecorder>> sessions;
    for (int i = 0; i < kDevices; ++i) {
        sessions.push_back(std::make_shared<talktest::MediaRecorder>());
        sink().addVideoTalk("d" + std::to_string(i), sessions.back());
    }
    relay.storm(ids, 2);

    std::atomic<bool> stop{false};
    std::atomic<int> talks{0};
    std::vector<std::thread> threads;
    // Configuration: add, change kind, delete, in a loop.
    threads.emplace_back([&] {
        const char* kinds[] = {"PEER_TECH_SDK", "WIN_SDK", "ZVOR_LINUX_SDK"};
        for (int round = 0; round < 300; ++round) {
            for (int i = 0; i < kDevices; ++i) {
                const std::string id = "d" + std::to_string(i);
                zvmg::JsonObject add = talkConfig(id, kinds[(round + i) % 3]);
                mgr().addTalkDevice(&add);
                if ((round + i) % 4 == 0) {
                    zvmg::JsonObject del;
                    del.setBodyString("deviceId", id);
                    mgr().deleteTalkDevice(&del);
                }
            }
            zvmg::JsonObject ack;
            ack.setBodyString("deviceId", "d" + std::to_string(round % kDevices));
            ack.setBodyInt("resultCode", 0);
            mgr().dealSyncResp(&ack);
        }
        stop = true;
    });
    // Workers: talks with whatever device is there at the moment.
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
            const char rtp[12] = {char(0x80), 8};
            for (int n = 0; !stop; ++n) {
                const std::string id = "d" + std::to_string((n + w) % kDevices);
                auto device = mgr().findDevice(id);
                if (!device) continue;
                if (device->getPluginName() == "ZVOR_LINUX_SDK") continue;  // no intercom device here
                if (device->reqTalk(id.c_str()) == 0) ++talks;
                device->sendAudioData(rtp, sizeof rtp, device->getPluginName());
                device->stopTalk();
            }
        });
    }
    for (auto& t : threads) t.join();
    relay.storm("", 0);

    // Every device ends logged out and gone; what the plug-in reported reached only live devices.
    for (int i = 0; i < kDevices; ++i) {
        zvmg::JsonObject del;
        del.setBodyString("deviceTalkId", "d" + std::to_string(i));
        mgr().deleteTalkDevice(&del);
        EXPECT_FALSE(relay.hasSession("d" + std::to_string(i) + "_proxy"));
    }
    EXPECT_GT(talks.load(), 0);
    EXPECT_GT(postedCount(), 0u);
    int media = 0;
    for (auto& s : sessions) media += s->count(TALK_DATA_RTP_AUDIO);
    EXPECT_GT(media, 0);
    expectEnvironmentUnchanged();
}

}  // namespace
