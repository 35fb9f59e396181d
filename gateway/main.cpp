// ZvorMG: wires the gateway's components into its start/stop order.

#include <cstdlib>
#include <string>
#include <vector>

#include "core/cloud/cloud_signal.h"
#include "core/database/gateway_db.h"
#include "core/database/param_manager.h"
#include "core/gateway_service.h"
#include "core/local/local_config.h"
#include "core/local/local_signal.h"
#include "core/mqtt/zv_mqtt_client.h"
#include "media/camera/video_device_manager.h"
#include "media/liveview/video_monitor_manager.h"
#include "platform/service.h"

namespace {

// The camera manager as cloud signalling sees it: the cameras the server has not acknowledged yet.
class CameraSync : public zvmg::IDeviceSyncManager {
  public:
    std::vector<std::string> getUnsyncedDevices() override {
        std::vector<std::string> ids;
        for (const auto& [id, record] : zvmg::VideoDeviceManager::getInstance().getUnsyncedDevices())
            ids.push_back(id);
        return ids;
    }
    void dealSyncResp(const zvmg::JsonObject& msg) override {
        zvmg::VideoDeviceManager::getInstance().dealSyncResp(&msg);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists, so every thread inherits the mask and only the control thread sees them.
    platform::blockStopSignals();
    std::vector<std::string> args(argv + 1, argv + argc);

    zvmg::GatewayComponents components;
    components.connectComponents = [] {
        static CameraSync cameraSync;
        zvmg::VideoMonitorManager& liveView = zvmg::VideoMonitorManager::getInstance();
        zvmg::VideoDeviceManager::getInstance().setLiveViewControl({
            .closeMonitorDevice = [&liveView](const std::string& id,
                                              int s) { liveView.closeMonitorDevice(id, s); },
            .deleteMonitor = [&liveView](const std::string& id, int s) { liveView.deleteMonitor(id, s); },
        });
        zvmg::CloudSignal::Managers managers;
        managers.cameras = &cameraSync;
        managers.liveView = &liveView;
        zvmg::CloudSignal::getInstance().setManagers(managers);

        zvmg::LocalSignal::Managers local;
        local.liveView = &liveView;
        zvmg::LocalSignal::getInstance().setManagers(local);

        zvmg::ConfigCommandTable commands;
        commands.addCamera = [](const zvmg::JsonObject& m) {
            zvmg::VideoDeviceManager::getInstance().addDevice(&m);
        };
        commands.deleteCamera = [](const zvmg::JsonObject& m) {
            zvmg::VideoDeviceManager::getInstance().deleteDevice(&m);
        };
        zvmg::LocalConfig::getInstance().setCommandTable(std::move(commands));

        // Where local clients get their answers when their device has no SIP agent (8995); moved only
        // where that port is taken, as on a test host.
        if (const char* port = std::getenv("ZVMG_LOCAL_REPLY_PORT")) {
            int p = std::atoi(port);
            if (p > 0 && p < 65536) zvmg::BaseMediaTalk::setDefaultPeerPort(p);
        }
    };
    components.databaseHasTables = [] { return zvmg::GatewayDb::getInstance().hasTables(); };
    components.initDatabase = [] { zvmg::GatewayDb::getInstance().initDatabase(); };
    components.loadParams = [] { zvmg::ParamManager::getInstance().loadParams(); };
    components.loadCameras = [] { zvmg::VideoDeviceManager::getInstance().queryDeviceInDb(); };
    components.startLocalConfig = [](int port) {
        return zvmg::LocalConfig::getInstance().start(nullptr, port);
    };
    components.stopLocalConfig = [] { zvmg::LocalConfig::getInstance().stop(); };
    components.startLocalSignal = [](int port) {
        return zvmg::LocalSignal::getInstance().start(nullptr, port);
    };
    components.stopLocalSignal = [] { zvmg::LocalSignal::getInstance().stop(); };
    components.loginCloud = [] { zvmg::CloudSignal::getInstance().loginServer(); };
    components.stopCloud = [] { zvmg::CloudSignal::getInstance().stop(); };
    components.startLiveView = [] { zvmg::VideoMonitorManager::getInstance().start(); };
    // The sessions go with the workers: no camera reader or engine thread outlives the service body.
    components.stopLiveView = [] {
        zvmg::VideoMonitorManager& liveView = zvmg::VideoMonitorManager::getInstance();
        liveView.stop();
        liveView.clearMainMonitors();
        liveView.clearSubMonitors();
    };
    components.startMqtt = [](const zvmg::MqttStartArgs& a) {
        // The broker is 127.0.0.1:1883; tests and unusual installs point it elsewhere.
        std::string host = a.host;
        int port = a.port;
        if (const char* h = std::getenv("ZVMG_MQTT_HOST"); h && *h) host = h;
        if (const char* p = std::getenv("ZVMG_MQTT_PORT")) {
            int v = std::atoi(p);
            if (v > 0 && v < 65536) port = v;
        }
        zvmg::ZvMqttClient& client = zvmg::ZvMqttClient::getInstance();
        client.setProjectNo(a.projectNo);
        client.setMgAddr(a.mgAddr);
        client.setMgPort(a.mgPort);
        int rc = client.initMqtt(host.c_str(), port);
        ZV_LOG_INFO("management platform client towards %s:%d: %d", host.c_str(), port, rc);
    };
    components.stopMqtt = [] { zvmg::ZvMqttClient::getInstance().stop(); };
    return zvmg::gatewayMain(args, components);
}
