#pragma once
// Image names the programs know each other by. The upload service ships under one name, which the
// gateway's "/unregister" ends and the watchdog starts.

namespace platform {

inline constexpr const char* kGatewayImageName = "ZvorMG";
inline constexpr const char* kUploadServiceImageName = "ZvmgOssServer";
inline constexpr const char* kWatchdogImageName = "ZvorMGDaemon";

}  // namespace platform
