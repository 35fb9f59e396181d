// ZvmgOssServer: uploads the gateway's recordings and snapshots to object storage.

#include <string>
#include <vector>

#include "oss_service.h"
#include "platform/log.h"

int main(int argc, char** argv) {
    platform::log::ShutdownAtReturn logging;
    // Before any thread exists, so every thread inherits the mask and only the control thread sees them.
    platform::blockStopSignals();
    return ossserver::ossMain(std::vector<std::string>(argv + 1, argv + argc));
}
