# Cameras: the camera library (ONVIF + FFmpeg's RTSP client); video_device.h includes its header.
target_link_libraries(zv_media PUBLIC zv_camera)
