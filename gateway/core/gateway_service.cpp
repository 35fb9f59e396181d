#include "core/gateway_service.h"

#include <cstdio>

#include "core/config.h"
#include "core/log_setup.h"
#include "platform/crash.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"

namespace zvmg {

platform::ServiceSpec gatewayServiceSpec() {
    return platform::ServiceSpec{
        .name = kServiceName,
        .description = "ZvorMG media gateway",
        .lockName = kInstanceLockName,
        .killModeProcess = false,
    };
}

int gatewayMain(const std::vector<std::string>& args, const GatewayComponents& components) {
    platform::installCrashHandler();
    platform::ServiceCommand command = platform::serviceCommand(args);
    if (command == platform::ServiceCommand::Register) registerService();
    if (command == platform::ServiceCommand::Unregister) unregisterService();
    if (command != platform::ServiceCommand::Run) return 0;
    platform::ServiceControl control;
    control.startSignalThread();
    Start_Service(control, components);
    control.stopSignalThread();
    return 0;
}

void registerService() {
    std::string exe = platform::executablePath();
    int rc = exe.empty() ? -1 : platform::registerUnit(gatewayServiceSpec(), exe, /*startNow=*/false);
    std::fputs(rc == 0 ? "注册服务成功" : "注册服务失败\n", stdout);
    std::fflush(stdout);
}

void unregisterService(const platform::UnregisterTimings& timings) {
    platform::UnregisterResult r = platform::unregisterUnit(kServiceName, timings);
    if (r.opened) {
        std::fputs(r.deleted ? "撤销服务成功\n" : "撤销服务失败\n", stdout);
        std::fflush(stdout);
    }
    platform::killProcessByName(kOssImageName);
    if (!r.stopAccepted) platform::killProcessByName(kImageName);
}

int Start_Service(platform::ServiceControl& control, const GatewayComponents& components) {
    bool started = false;
    int rc = platform::runServiceBody(
        gatewayServiceSpec(), control, [&] { started = start(components); }, [&] { stop(components); });
    if (rc == 0 && started) ZV_LOG_INFO("ZvorMG media gateway is shut down");
    return rc;
}

bool start(const GatewayComponents& c) {
    // Logging comes first: it needs only the program directory, so no line of the start is lost.
    if (platform::programDir().empty()) return false;
    fixLogConfigPath();
    initLog();
    ZV_LOG_INFO("==================== ZvorMG media gateway starting ====================");
    if (getSignalServerUrl() != 0) return false;
    if (c.connectComponents) c.connectComponents();

    if (c.databaseHasTables && c.initDatabase && !c.databaseHasTables()) c.initDatabase();
    if (c.loadParams) c.loadParams();
    if (c.loadCameras) c.loadCameras();
    if (c.loadTalkDevices) c.loadTalkDevices();

    if (int port = localConfigPort(); port > 0 && c.startLocalConfig) {
        int rc = c.startLocalConfig(port);
        ZV_LOG_INFO("local configuration channel start %s, UDP port %d", rc == 0 ? "success" : "failure",
                    port);
    }
    if (int port = localSignalPort(); port > 0 && c.startLocalSignal) {
        int rc = c.startLocalSignal(port);
        ZV_LOG_INFO("local signalling channel start %s, UDP port %d", rc == 0 ? "success" : "failure", port);
    }
    if (c.loginCloud) c.loginCloud();
    if (c.startLiveView) c.startLiveView();
    if (c.startVideoTalk) c.startVideoTalk();
    if (c.startRecording) {
        ZV_LOG_INFO("video recording is started");
        c.startRecording();
    }
    if (c.startMqtt) {
        ZV_LOG_INFO("management platform SDK is started");
        c.startMqtt(MqttStartArgs{.projectNo = projectNo(), .mgAddr = mgAddrIp()});
    }

    const std::string program = g_appDir + kImageName;
    ZV_LOG_INFO("allowing the gateway program through the firewall: %s", program.c_str());
    int in = platform::addFirewallRule(kFirewallRuleName, "in", program);
    ZV_LOG_INFO("firewall rule %s (in) result %d", kFirewallRuleName, in);
    int out = platform::addFirewallRule(kFirewallRuleName, "out", program);
    ZV_LOG_INFO("firewall rule %s (out) result %d", kFirewallRuleName, out);
    return true;
}

void stop(const GatewayComponents& c) {
    if (c.stopLocalConfig) c.stopLocalConfig();
    if (c.stopLocalSignal) c.stopLocalSignal();
    if (c.stopLiveView) c.stopLiveView();
    if (c.stopVideoTalk) c.stopVideoTalk();
    if (c.stopRecording) c.stopRecording();
    // Cloud signalling and the MQTT client are stopped too, so none of their threads outlives main.
    if (c.stopCloud) c.stopCloud();
    if (c.stopMqtt) c.stopMqtt();
    ZV_LOG_INFO("ZvorMG media gateway components stopped");
}

}  // namespace zvmg
