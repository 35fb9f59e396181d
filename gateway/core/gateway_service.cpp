#include "core/gateway_service.h"

#include <algorithm>
#include <cstdio>

#include "core/config.h"
#include "core/log_setup.h"
#include "database/database.h"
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
    if (platform::handleServiceArgument(
            args, [] { registerService(); }, [] { unregisterService(); }))
        return 0;
    platform::ServiceControl control;
    control.startSignalThread();
    int rc = Start_Service(control, components);
    control.stopSignalThread();
    return rc < 0 ? 1 : 0;
}

void registerService() {
    platform::registerThisProgram(gatewayServiceSpec(), /*startNow=*/false);
}

void unregisterService(const platform::UnregisterTimings& timings) {
    platform::UnregisterResult r = platform::unregisterUnit(kServiceName, timings);
    if (r.opened) platform::printUnregisterResult(r.deleted);
    // Left-over processes are those running this installation's own files: a program of the same name
    // elsewhere (another user's, another installation) is not ours to end.
    const std::string dir = platform::programDir();
    if (dir.empty()) return;
    platform::killProcessesByFile(dir + platform::kUploadServiceImageName);
    if (!r.stopAccepted) platform::killProcessesByFile(dir + kImageName);
}

int Start_Service(platform::ServiceControl& control, const GatewayComponents& components,
                  const StartTimings& timings) {
    bool started = false;
    int rc = platform::runServiceBody(
        gatewayServiceSpec(), control, [&] { started = start(components, &control, timings); },
        [&] { stop(components); });
    if (rc == 0 && started) ZV_LOG_INFO("ZvorMG media gateway is shut down");
    return rc;
}

namespace {

bool stopRequested(platform::ServiceControl* control) {
    return control && control->stopRequested();
}

// Runs a start step that reads the database until it answers 0, waiting longer after each failure
// (one line per streak, one when it recovers). False when a stop came first.
bool retryDbStep(const char* what, const std::function<int()>& step, platform::ServiceControl* control,
                 const StartTimings& timings) {
    std::chrono::milliseconds wait = timings.firstRetry;
    int reported = 0;
    for (int attempt = 1;; ++attempt) {
        if (stopRequested(control)) return false;
        const int rc = step();
        // A missing table is read as empty: the table check has named it, and no retry would add it.
        if (rc == 0 || rc == database::kNoTable) {
            if (attempt > 1) ZV_LOG_INFO("%s succeeded at attempt %d", what, attempt);
            return true;
        }
        // Another program's lock passes; a file that cannot be made or opened waits for the operator.
        // Either way the next attempt may succeed; the line says which it is, again when that changes.
        const int kind = rc == database::kBusy ? database::kBusy : -1;
        if (kind != reported) {
            if (kind == database::kBusy)
                ZV_LOG_ERROR(
                    "%s failed: the database file is busy (another program holds its lock); retrying "
                    "until it succeeds",
                    what);
            else
                ZV_LOG_ERROR(
                    "%s failed: the database file cannot be read (the ERROR above says why); retrying "
                    "until it succeeds",
                    what);
            reported = kind;
        }
        if (control ? control->waitForStop(wait) : (platform::sleepFor(wait), false)) return false;
        wait = std::min(wait * 2, timings.longestRetry);
    }
}

}  // namespace

bool start(const GatewayComponents& c, platform::ServiceControl* control, const StartTimings& timings) {
    // Logging comes first: it needs only the program directory, so no line of the start is lost.
    if (platform::programDir().empty()) return false;
    // The log file first, so what the rewrite of logcfg.properties reports is not lost.
    initLog();
    fixLogConfigPath();
    ZV_LOG_INFO("==================== ZvorMG media gateway starting ====================");
    platform::FileLimit files = platform::raiseFileLimit();
    if (files.before != files.after)
        ZV_LOG_INFO("open file limit raised from %lld to the hard limit %lld", files.before, files.after);
    else
        ZV_LOG_INFO("open file limit %lld (the hard limit)", files.after);
    if (getSignalServerUrl() != 0) return false;
    // From here on every step looks at the stop flag first: a stop during start ends it there.
    auto skipRest = [] {
        ZV_LOG_INFO("stop requested during start; the remaining start steps are skipped");
        return true;
    };
    auto interrupted = [&] { return stopRequested(control) && skipRest(); };
    if (interrupted()) return true;
    if (c.connectComponents) c.connectComponents();

    if (c.databaseHasTables && c.initDatabase) {
        auto tables = [&] {
            int n = c.databaseHasTables();
            if (n < 0) return n;
            if (n == 0) return c.initDatabase();
            // A file that holds tables is used as it is: a gateway table it lacks is not added.
            return c.reportMissingTables ? c.reportMissingTables() : 0;
        };
        if (!retryDbStep("database table check", tables, control, timings)) return skipRest();
    }
    if (c.loadParams && !retryDbStep("loading the server parameters", c.loadParams, control, timings))
        return skipRest();
    if (c.loadCameras && !retryDbStep("loading the cameras", c.loadCameras, control, timings))
        return skipRest();
    if (c.loadTalkDevices && !retryDbStep("loading the talk devices", c.loadTalkDevices, control, timings))
        return skipRest();
    if (c.loadSipAccounts && !retryDbStep("loading the SIP accounts", c.loadSipAccounts, control, timings))
        return skipRest();

    if (interrupted()) return true;
    if (int port = localConfigPort(); port > 0 && c.startLocalConfig) {
        int rc = c.startLocalConfig(port);
        ZV_LOG_INFO("local configuration channel start %s, UDP port %d", rc == 0 ? "success" : "failure",
                    port);
    }
    if (interrupted()) return true;
    if (int port = localSignalPort(); port > 0 && c.startLocalSignal) {
        int rc = c.startLocalSignal(port);
        ZV_LOG_INFO("local signalling channel start %s, UDP port %d", rc == 0 ? "success" : "failure", port);
    }
    if (interrupted()) return true;
    // SIP agents report to local signalling, so they start once it listens.
    if (c.startSipAccounts) c.startSipAccounts();
    if (interrupted()) return true;
    if (c.loginCloud) c.loginCloud();
    if (interrupted()) return true;
    if (c.startLiveView) c.startLiveView();
    if (interrupted()) return true;
    if (c.startVideoTalk) c.startVideoTalk();
    if (interrupted()) return true;
    if (c.startRecording) {
        ZV_LOG_INFO("video recording is started");
        c.startRecording();
    }
    if (interrupted()) return true;
    if (c.startMqtt) {
        ZV_LOG_INFO("management platform SDK is started");
        c.startMqtt(MqttStartArgs{.projectNo = projectNo(), .mgAddr = mgAddrIp()});
    }
    if (interrupted()) return true;
    // Aside and last: a walk of every kept clip, or a root that does not answer, holds nothing above.
    if (c.removeLeftRecordings) c.removeLeftRecordings();

    const std::string program = g_appDir + kImageName;
    ZV_LOG_INFO("allowing the gateway program through the firewall: %s", program.c_str());
    int in = platform::addFirewallRule(kFirewallRuleName, "in", program);
    ZV_LOG_INFO("firewall rule %s (in) result %d", kFirewallRuleName, in);
    int out = platform::addFirewallRule(kFirewallRuleName, "out", program);
    ZV_LOG_INFO("firewall rule %s (out) result %d", kFirewallRuleName, out);
    return true;
}

void stop(const GatewayComponents& c) {
    if (c.stopLeftRecordings) c.stopLeftRecordings();
    if (c.stopLocalConfig) c.stopLocalConfig();
    if (c.stopLocalSignal) c.stopLocalSignal();
    if (c.stopLiveView) c.stopLiveView();
    if (c.stopVideoTalk) c.stopVideoTalk();
    if (c.stopRecording) c.stopRecording();
    // Cloud signalling and the MQTT client are stopped too, so none of their threads outlives main.
    if (c.stopCloud) c.stopCloud();
    if (c.stopMqtt) c.stopMqtt();
    if (c.stopSipAccounts) c.stopSipAccounts();
    ZV_LOG_INFO("ZvorMG media gateway components stopped");
}

}  // namespace zvmg
