#Cameras : the camera library(ONVIF + FFmpeg's RTSP client).
target_link_libraries(zv_media PUBLIC zv_camera)
