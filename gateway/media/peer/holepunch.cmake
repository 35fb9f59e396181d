# The internet peer engine runs on our NAT-traversal library (libnice).
target_link_libraries(zv_media PUBLIC holepunch)
