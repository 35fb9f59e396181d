#pragma once
// The gateway's process frame: command line, the service body and the start/stop order.

#include <functional>
#include <string>
#include <vector>

#include "platform/names.h"
#include "platform/service.h"

namespace zvmg {

struct MqttStartArgs {
    std::string projectNo;
    std::string mgAddr;
    int mgPort = 8999;
    std::string host = "127.0.0.1";
    int port = 1883;
};

// The components start and stop bring up and down, in this order; gateway/main.cpp sets them.
// A step whose function is not set does nothing and logs nothing.
struct GatewayComponents {
    // Connects the components with each other; runs once logging is set up, so nothing they log is lost.
    std::function<void()> connectComponents;
    std::function<bool()> databaseHasTables;
    std::function<void()> initDatabase;
    std::function<void()> loadParams;
    std::function<void()> loadCameras;
    std::function<void()> loadTalkDevices;
    std::function<int(int port)> startLocalConfig;
    std::function<void()> stopLocalConfig;
    std::function<int(int port)> startLocalSignal;
    std::function<void()> stopLocalSignal;
    std::function<void()> loginCloud;
    std::function<void()> stopCloud;
    std::function<void()> startLiveView;
    std::function<void()> stopLiveView;
    std::function<void()> startVideoTalk;
    std::function<void()> stopVideoTalk;
    std::function<void()> startRecording;
    std::function<void()> stopRecording;
    std::function<void(const MqttStartArgs&)> startMqtt;
    std::function<void()> stopMqtt;
};

inline constexpr const char* kServiceName = "ZvorMG";
inline constexpr const char* kInstanceLockName = "ZvorMediaGatewayProcMutex";
inline constexpr const char* kImageName = platform::kGatewayImageName;
inline constexpr const char* kFirewallRuleName = "ZVMG_allow";

platform::ServiceSpec gatewayServiceSpec();

// The program's entry: handles "/register" and "/unregister" (any case, "/" or "-") when given as the
// only argument, does nothing for any other single argument, and otherwise runs the service body.
// Always returns 0.
int gatewayMain(const std::vector<std::string>& args, const GatewayComponents& components);

void registerService();
void unregisterService(const platform::UnregisterTimings& timings = {});

// The service body. Returns 0; 1 when another instance runs.
int Start_Service(platform::ServiceControl& control, const GatewayComponents& components);

// false when the program directory cannot be found (start ends there).
bool start(const GatewayComponents& components);
void stop(const GatewayComponents& components);

}  // namespace zvmg
