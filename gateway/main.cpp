// ZvorMG: wires the gateway's components into its start/stop order.

#include <string>
#include <vector>

#include "core/cloud/cloud_signal.h"
#include "core/database/gateway_db.h"
#include "core/database/param_manager.h"
#include "core/gateway_service.h"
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
            .reopenMonitorDevice = [&liveView](const std::string& id,
                                               int s) { liveView.reopenMonitorDevice(id, s); },
            .deleteMonitor = [&liveView](const std::string& id, int s) { liveView.deleteMonitor(id, s); },
        });
        zvmg::CloudSignal::Managers managers;
        managers.cameras = &cameraSync;
        managers.liveView = &liveView;
        zvmg::CloudSignal::getInstance().setManagers(managers);
    };
    components.databaseHasTables = [] { return zvmg::GatewayDb::getInstance().hasTables(); };
    components.initDatabase = [] { zvmg::GatewayDb::getInstance().initDatabase(); };
    components.loadParams = [] { zvmg::ParamManager::getInstance().loadParams(); };
    components.loadCameras = [] { zvmg::VideoDeviceManager::getInstance().queryDeviceInDb(); };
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
    return zvmg::gatewayMain(args, components);
}
