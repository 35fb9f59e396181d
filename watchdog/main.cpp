// ZvorMGDaemon: the watchdog of the gateway and the upload service.

#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/service.h"
#include "watchdog.h"

int main(int argc, char** argv) {
    platform::log::ShutdownAtReturn logging;
    // Before any thread exists, so only the control thread sees the stop signals.
    platform::blockStopSignals();
    return zvmg::watchdog::watchdogMain(std::vector<std::string>(argv + 1, argv + argc));
}
