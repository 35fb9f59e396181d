#pragma once

namespace camera {

// Sends FFmpeg's log lines (warnings and worse) into our log (errors at ERROR, warnings at INFO), with every
// address's credentials blanked. Process-wide; installed once.
void installFfmpegLog();

}  // namespace camera
