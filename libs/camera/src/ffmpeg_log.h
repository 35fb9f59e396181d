#pragma once

namespace camera {

// Sends FFmpeg's log lines (warnings and worse) into our log at WARNING, with every address's
// credentials blanked. Process-wide; installed once.
void installFfmpegLog();

}  // namespace camera
