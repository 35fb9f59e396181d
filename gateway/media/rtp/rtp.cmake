# The media plane packs and unpacks RTP through our RTP library.
target_link_libraries(zv_media PUBLIC zv_rtp)
