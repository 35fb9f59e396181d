# Talk devices: the plug-in contract header (the plug-ins themselves are loaded at run time).
target_link_libraries(zv_media PUBLIC zv_talk_api)
