# The management platform client talks through our MQTT layer on libmosquitto.
target_link_libraries(zv_core PUBLIC zv_nmsdk)
