#pragma once
// Image names (executable file names) by which the programs find, start and end each other.

namespace platform {

// The upload service: the gateway's "/unregister" and the watchdog use it, and the service itself.
inline constexpr const char* kOssServerImageName = "ZvmgOssServer";

}  // namespace platform
