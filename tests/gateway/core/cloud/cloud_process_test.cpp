// The built ZvorMG program logs in to the cloud signalling server of its stored parameters at start and
// leaves it at stop.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "core/config.h"
#include "core/database/gateway_db.h"
#include "core/database/param_manager.h"
#include "core/messages/json_object.h"
#include "fixtures/cloud_server.h"
#include "fixtures/gateway_program.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "test_util.h"

namespace {

TEST(CloudProcess, StartLogsInToTheStoredServerAndStopLeavesIt) {
    fixtures::GatewayProgram program;
    const testutil::TempDir& dir = program.dir();
    testutil::writeFile(dir.file("cfg.ini"), "[local_config_port]\nlocal_config_port_udp=0\n");

    fixtures::CloudServer server;
    // The parameters a "signalServerConfig" would have stored.
    platform::setProgramDir(dir.path());
    ASSERT_EQ(zvmg::getSignalServerUrl(), 0);
    zvmg::GatewayDb::getInstance().initDatabase();
    zvmg::JsonObject params;
    params.setBodyString("nodeId", "node-p1");
    params.setBodyString("signalServerIP", "127.0.0.1");
    params.setBodyInt("signalServerPort", server.port());
    ASSERT_EQ(zvmg::ParamManager::getInstance().setServerParams(&params), 0);

    platform::Child gw = program.run();
    ASSERT_GT(gw.pid, 0);
    bool registered = server.waitMessages(0, "register", 1, std::chrono::seconds(10));
    kill(gw.pid, SIGTERM);
    EXPECT_EQ(platform::waitChild(gw), 0);
    platform::setProgramDir("");
    std::string log = testutil::readFile(dir.file("log/ZvorMG.log"));
    ASSERT_TRUE(registered) << log;
    EXPECT_EQ(server.messages(0, "register")[0]["data"][0]["nodeId"].asString(), "node-p1");
    EXPECT_TRUE(server.tcp().waitPeerClosed(0));
    EXPECT_NE(log.find("connect to signal server 127.0.0.1:" + std::to_string(server.port()) + " success"),
              std::string::npos)
        << log;
}

}  // namespace
