// ZvorMG: wires the gateway's components into its start/stop order.

#include <string>
#include <vector>

#include "core/cloud_signal.h"
#include "core/gateway_db.h"
#include "core/gateway_service.h"
#include "core/param_manager.h"
#include "media/video_device_manager.h"
#include "platform/service.h"

int main(int argc, char** argv) {
    // Before any thread exists, so every thread inherits the mask and only the control thread sees them.
    platform::blockStopSignals();
    std::vector<std::string> args(argv + 1, argv + argc);
    zvmg::GatewayComponents components;
    components.databaseHasTables = [] { return zvmg::GatewayDb::getInstance().hasTables(); };
    components.initDatabase = [] { zvmg::GatewayDb::getInstance().initDatabase(); };
    components.loadParams = [] { zvmg::ParamManager::getInstance().loadParams(); };
    components.loadCameras = [] { zvmg::VideoDeviceManager::getInstance().queryDeviceInDb(); };
    // No camera, talk-device, live-view or video-talk manager exists yet; cloud signalling runs without
    // them (CloudSignal::setManagers connects them once they do).
    components.loginCloud = [] { zvmg::CloudSignal::getInstance().loginServer(); };
    components.stopCloud = [] { zvmg::CloudSignal::getInstance().stop(); };
    return zvmg::gatewayMain(args, components);
}
