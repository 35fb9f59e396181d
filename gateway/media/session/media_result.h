#pragma once
// Result codes of media answers (head "resultCode"), shared by every part of the media plane that
// answers a client or reads such an answer.

namespace zvmg {

inline constexpr int MEDIA_RESULT_OK = 0;
// The device already talks with somebody else.
inline constexpr int MEDIA_RESULT_BUSY = 1002;
// The session ended on the gateway's side (its own stop, a silent device).
inline constexpr int MEDIA_RESULT_ENDED = 1004;
// The camera's stream was lost; the session stays.
inline constexpr int MEDIA_RESULT_STREAM_LOST = 1006;
// The session could not be opened (engine, device or session limit).
inline constexpr int MEDIA_RESULT_OPEN_FAILED = 1011;
// No such device is configured.
inline constexpr int MEDIA_RESULT_UNKNOWN_DEVICE = 1012;

}  // namespace zvmg
