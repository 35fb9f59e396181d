# Recording: MP4 clips (libavformat), snapshots (libavcodec H.264 decoder, libswscale, MJPEG encoder).
pkg_check_modules(RECORD_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale)
target_link_libraries(zv_media PUBLIC PkgConfig::RECORD_FFMPEG)
