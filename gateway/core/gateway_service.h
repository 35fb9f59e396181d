#pragma once
// The gateway's process frame: command line, the service body and the start/stop order.

#include <chrono>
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
// The steps that read the database answer 0 when done and non-zero when the file could not be read
// (another writer's lock, an unusable file); start retries them with back-off until they succeed or a
// stop is requested, so a busy file never reads as an empty one. A table the file lacks is no such
// failure (database::kNoTable passes): the table check has named it, and it reads as empty.
struct GatewayComponents {
    // Connects the components with each other; runs once logging is set up, so nothing they log is lost.
    std::function<void()> connectComponents;
    // The number of tables in the file, or negative when it cannot be read.
    std::function<int()> databaseHasTables;
    std::function<int()> initDatabase;
    // In a file that already holds tables, instead of initDatabase: says which gateway tables it lacks.
    std::function<int()> reportMissingTables;
    std::function<int()> loadParams;
    std::function<int()> loadCameras;
    std::function<int()> loadTalkDevices;
    // The stored SIP accounts: read before local configuration opens, so every "sipConfig" is weighed
    // against them; their agents start with startSipAccounts.
    std::function<int()> loadSipAccounts;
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
    // Starts removing what recordings a stopped process left unfinished, aside (returns at once); runs
    // once everything else has started. Its stop ends that removal without waiting for it.
    std::function<void()> removeLeftRecordings;
    std::function<void()> stopLeftRecordings;
    std::function<void()> startRecording;
    std::function<void()> stopRecording;
    std::function<void(const MqttStartArgs&)> startMqtt;
    std::function<void()> stopMqtt;
    // SIP accounts: started after local signalling, stopped last (their agents end with them).
    std::function<void()> startSipAccounts;
    std::function<void()> stopSipAccounts;
};

inline constexpr const char* kServiceName = "ZvorMG";
inline constexpr const char* kInstanceLockName = "ZvorMediaGatewayProcMutex";
inline constexpr const char* kImageName = platform::kGatewayImageName;
inline constexpr const char* kFirewallRuleName = "ZVMG_allow";

platform::ServiceSpec gatewayServiceSpec();

// Back-off of the start steps that read the database: the first wait, doubled up to the longest.
struct StartTimings {
    std::chrono::milliseconds firstRetry{1000};
    std::chrono::milliseconds longestRetry{16000};
};

// The program's entry: handles "/register" and "/unregister" (any case, "/" or "-") when given as the
// only argument, does nothing for any other single argument, and otherwise runs the service body.
// Returns 0, or 1 when the single-instance lock cannot be used (reported on stderr and in the journal).
int gatewayMain(const std::vector<std::string>& args, const GatewayComponents& components);

void registerService();
void unregisterService(const platform::UnregisterTimings& timings = {});

// The service body. Returns 0; 1 when another instance runs; -1 when the lock cannot be used.
int Start_Service(platform::ServiceControl& control, const GatewayComponents& components,
                  const StartTimings& timings = {});

// false when the program directory cannot be found (start ends there). With `control`, a stop
// request is honoured between every two steps and during every retry wait (start then returns true
// early and stop runs as usual).
bool start(const GatewayComponents& components, platform::ServiceControl* control = nullptr,
           const StartTimings& timings = {});
void stop(const GatewayComponents& components);

}  // namespace zvmg
