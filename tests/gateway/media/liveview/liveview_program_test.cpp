// The built ZvorMG program against hostile live-view sessions, in three bursts: internet viewers that
// vanish after their request, local viewers that never answer, cameras that refuse to open (a closed
// port, a server that never answers, wrong credentials) and a cloud connection reset under them all.
// Once a burst's sessions have ended, the program's threads and descriptors (read from /proc) are what
// they were after the first burst: only fixed pools, made on first use, stay.

#include <dirent.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>

#include "core/config.h"
#include "core/database/gateway_db.h"
#include "core/database/param_manager.h"
#include "core/messages/json_object.h"
#include "fixtures/cloud_server.h"
#include "fixtures/gateway_program.h"
#include "fixtures/loopback_peers.h"
#include "fixtures/mqtt_broker.h"
#include "ice_test_client.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "rtsp_camera_process.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

// Thread names and descriptor targets of process `pid`, counted: what a failure shows.
std::string describe(int pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::map<std::string, int> threads, fds;
    if (DIR* d = opendir((base + "/task").c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string name = testutil::readFile(base + "/task/" + e->d_name + "/comm");
            if (!name.empty() && name.back() == '\n') name.pop_back();
            ++threads[name];
        }
        closedir(d);
    }
    if (DIR* d = opendir((base + "/fd").c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char buf[512];
            ssize_t n = readlink((base + "/fd/" + e->d_name).c_str(), buf, sizeof buf);
            std::string target = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "?";
            ++fds[target.substr(0, target.find(":["))];
        }
        closedir(d);
    }
    std::string out = "threads:";
    for (const auto& [name, n] : threads) out += " " + name + " x" + std::to_string(n) + ",";
    out += "\ndescriptors:";
    for (const auto& [target, n] : fds) out += " " + target + " x" + std::to_string(n) + ",";
    return out;
}

int threadsNamed(int pid, const std::string& prefix) {
    const std::string base = "/proc/" + std::to_string(pid) + "/task/";
    int n = 0;
    if (DIR* d = opendir(base.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                n += testutil::readFile(base + e->d_name + "/comm").rfind(prefix, 0) == 0;
        closedir(d);
    }
    return n;
}

// Descriptors of process `pid` open on files whose path ends with `suffix`.
int descriptorsOn(int pid, const std::string& suffix) {
    const std::string base = "/proc/" + std::to_string(pid) + "/fd/";
    int n = 0;
    if (DIR* d = opendir(base.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char buf[512];
            ssize_t len = readlink((base + e->d_name).c_str(), buf, sizeof buf);
            std::string target = len > 0 ? std::string(buf, static_cast<std::size_t>(len)) : "";
            n += target.size() >= suffix.size() &&
                 target.compare(target.size() - suffix.size(), suffix.size(), suffix) == 0;
        }
        closedir(d);
    }
    return n;
}

int freeUdpPort() {
    fixtures::UdpPeer p;
    return p.port();
}

class LiveViewProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        const testutil::TempDir& dir = program_.dir();
        configPort_ = freeUdpPort();
        signalPort_ = freeUdpPort();
        testutil::writeFile(
            dir.file("cfg.ini"),
            "[local_config_port]\nlocal_config_port_udp=" + std::to_string(configPort_) +
                "\n[local_signal_port]\nlocal_signal_port_udp=" + std::to_string(signalPort_) + "\n");
        // The parameters a "signalServerConfig" would have stored.
        platform::setProgramDir(dir.path());
        ASSERT_EQ(zvmg::getSignalServerUrl(), 0);
        zvmg::GatewayDb::getInstance().initDatabase();
        zvmg::JsonObject params;
        params.setBodyString("nodeId", "node-h1");
        params.setBodyString("signalServerIP", "127.0.0.1");
        params.setBodyInt("signalServerPort", cloud_.port());
        ASSERT_EQ(zvmg::ParamManager::getInstance().setServerParams(&params), 0);
        platform::setProgramDir("");
        // Local answers come to the requester's port; the management client stays connected to a broker
        // of its own, so no reconnect attempt comes and goes in the figures.
        setenv("ZVMG_LOCAL_REPLY_PORT", std::to_string(requester_.port()).c_str(), 1);
        setenv("ZVMG_MQTT_PORT", std::to_string(broker_.port()).c_str(), 1);
        ASSERT_TRUE(camera_.start());
        ASSERT_TRUE(lockedCamera_.start(
            fixture::RtspCamera::Options::withAuth("digest", "admin", "right", work_.path())));
    }
    void TearDown() override {
        // A test that stopped half-way leaves no gateway running.
        if (gw_.pid > 0) {
            kill(gw_.pid, SIGKILL);
            platform::waitChild(gw_);
        }
        unsetenv("ZVMG_LOCAL_REPLY_PORT");
        unsetenv("ZVMG_MQTT_PORT");
    }

    void configureCamera(const std::string& id, const std::string& url, const std::string& user = "",
                         const std::string& password = "") {
        Json::Value m;
        m["cmd"] = "cameraConfig";
        m["msgId"] = "c-" + id;
        m["data"][0]["cameraId"] = id;
        m["data"][0]["cameraIP"] = "127.0.0.1";
        m["data"][0]["cameraUserName"] = user;
        m["data"][0]["cameraPassword"] = password;
        m["data"][0]["mainRtspUri"] = url + "/main";
        m["data"][0]["subRtspUri"] = url + "/sub";
        ASSERT_TRUE(requester_.sendTo(configPort_, Json::writeString(Json::StreamWriterBuilder(), m)));
    }
    static std::string request(const std::string& sessionId, const std::string& camera,
                               const std::string& linkMode, const std::string& sdp) {
        Json::Value m;
        m["cmd"] = "startRealPlay";
        m["msgId"] = "m-" + sessionId;
        m["msgType"] = "req";
        m["from"] = "viewer-1";
        m["to"] = "node-h1";
        m["data"][0]["deviceId"] = camera;
        m["data"][0]["sessionId"] = sessionId;
        m["data"][0]["linkMode"] = linkMode;
        m["data"][0]["cuSdp"] = sdp;
        return Json::writeString(Json::StreamWriterBuilder(), m);
    }
    std::pair<int, int> figures() const { return testutil::processFigures(gw_.pid); }

    testutil::TempDir work_;
    fixtures::GatewayProgram program_;
    fixtures::CloudServer cloud_;
    fixtures::MosquittoBroker broker_;
    fixtures::UdpPeer requester_;
    fixture::RtspCamera camera_, lockedCamera_;
    platform::Child gw_;
    int configPort_ = 0, signalPort_ = 0;
};

TEST_F(LiveViewProgram, HostileSessionsLeaveTheSameThreadsAndDescriptorsBurstAfterBurst) {
    fixtures::TcpServer silent(fixtures::TcpServer::Options{.read = false});
    const int closedPort = fixtures::freeTcpPort();
    const int goneViewerPort = freeUdpPort();

    gw_ = program_.run();
    ASSERT_GT(gw_.pid, 0);
    ASSERT_TRUE(program_.waitStarted());
    ASSERT_TRUE(cloud_.waitMessages(0, "register", 1, 10s));
    configureCamera("cam-ok", camera_.url(""));
    configureCamera("cam-closed", "rtsp://127.0.0.1:" + std::to_string(closedPort));
    configureCamera("cam-silent", "rtsp://127.0.0.1:" + std::to_string(silent.port()));
    configureCamera("cam-locked", lockedCamera_.url(""), "admin", "wrong");
    ASSERT_TRUE(testutil::waitFor([&] { return program_.logHas("camera cam-locked added"); }));
    const std::pair<int, int> idle = figures();
    const std::string idleText = describe(gw_.pid);

    // Internet viewers (camera, stream), then local viewers that never send a heartbeat.
    const std::pair<const char*, const char*> internet[] = {
        {"cam-ok", "0"}, {"cam-ok", "1"}, {"cam-closed", "1"}, {"cam-silent", "0"}, {"cam-locked", "1"}};
    const char* local[] = {"cam-ok", "cam-closed"};
    std::vector<std::pair<int, int>> after;
    std::string firstText;
    for (int burst = 0; burst < 3; ++burst) {
        SCOPED_TRACE("burst " + std::to_string(burst));
        // The newest connection: a slow machine may have made the gateway reconnect on its own.
        const std::size_t conn = cloud_.connections() - 1;
        std::vector<std::string> sessions;
        for (const auto& [camera, stream] : internet) {
            const std::string id = "i" + std::to_string(burst) + "-" + std::to_string(sessions.size());
            fixtures::IceTestClient viewer(1);
            const std::string offer = viewer.localSdp();
            ASSERT_FALSE(offer.empty());
            ASSERT_TRUE(cloud_.send(conn, request(id, camera, stream, offer)));
            viewer.vanish();
            sessions.push_back(id);
        }
        for (const char* camera : local) {
            const std::string id = "l" + std::to_string(burst) + "-" + std::to_string(sessions.size());
            ASSERT_TRUE(requester_.sendTo(
                signalPort_,
                request(id, camera, "1", "m=video 127.0.0.1 " + std::to_string(goneViewerPort))));
            sessions.push_back(id);
        }
        // The cloud connection goes under the sessions once the gateway has read every request (a reset
        // drops what it has not read yet); the keep-alive makes the next one.
        for (std::size_t k = 0; k < std::size(internet); ++k) {
            const std::string& id = sessions[k];  // the internet sessions come first
            ASSERT_TRUE(testutil::waitFor(
                [&] {
                    return program_.logHas("startRealPlay, deviceId = " + std::string(internet[k].first) +
                                           ", sessionId = " + id + ", msgType");
                },
                10s))
                << id << " was not read; the gateway's log:\n"
                << program_.log();
        }
        ASSERT_TRUE(cloud_.waitMessages(conn, "startRealPlay", 1, 10s));
        cloud_.tcp().closeConnection(conn, /*reset=*/true);
        ASSERT_TRUE(cloud_.waitConnections(conn + 2, 20s));
        // Every session ends by itself: refused opens at once, vanished viewers when ICE gives up,
        // silent local viewers at their heartbeat time-out.
        for (const std::string& id : sessions)
            ASSERT_TRUE(testutil::waitFor(
                [&] { return program_.logHas("live video stops, sessionId = " + id); }, 60s))
                << id << " did not end; the gateway's log:\n"
                << program_.log();
        EXPECT_EQ(threadsNamed(gw_.pid, "ice-loop-"), 2);
        EXPECT_EQ(threadsNamed(gw_.pid, "udp-loop-"), 2);
        // Each open connection holds the database file and its write-ahead log once; a database
        // descriptor beyond that is one SQLite keeps for a closed connection, never to be given back.
        EXPECT_EQ(descriptorsOn(gw_.pid, "/gwstore.db"), descriptorsOn(gw_.pid, "/gwstore.db-wal"));
        // A descriptor or thread that comes and goes (a look-up, a reconnect) is no growth: the first
        // burst's figures are the least seen over a second, a later burst's count once they were back there.
        if (burst == 0) {
            // GLib's pool workers end a while after their last task.
            testutil::waitFor([&] { return threadsNamed(gw_.pid, "pool") == 0; }, 30s);
            std::pair<int, int> least = figures();
            for (int k = 0; k < 10; ++k) {
                std::this_thread::sleep_for(100ms);
                const std::pair<int, int> f = figures();
                least = {std::min(least.first, f.first), std::min(least.second, f.second)};
            }
            after.push_back(least);
            firstText = describe(gw_.pid);
        } else {
            std::pair<int, int> now;
            testutil::waitFor(
                [&] {
                    now = figures();
                    return now == after[0];
                },
                30s);
            after.push_back(now);
            EXPECT_EQ(after.back(), after[0]) << "after the first burst:\n"
                                              << firstText << "\nnow:\n"
                                              << describe(gw_.pid) << "\nidle:\n"
                                              << idleText;
        }
    }
    std::printf("descriptors/threads idle %d/%d, after the bursts %d/%d, %d/%d, %d/%d\n", idle.first,
                idle.second, after[0].first, after[0].second, after[1].first, after[1].second, after[2].first,
                after[2].second);
    kill(gw_.pid, SIGTERM);
    EXPECT_EQ(platform::waitChild(gw_), 0);
    gw_.pid = -1;
}

}  // namespace
