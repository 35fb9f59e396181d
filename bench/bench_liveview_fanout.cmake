# Needs the camera test peer, the loopback helpers and the libnice test viewer, which are built with
# the tests.
if(TARGET zv_camera_fixtures AND TARGET ice_test_fixtures)
  target_link_libraries(bench_liveview_fanout PRIVATE zv_media zv_camera_fixtures ice_test_fixtures
                                                      PkgConfig::JSONCPP)
  target_include_directories(bench_liveview_fanout PRIVATE ${PROJECT_SOURCE_DIR}/tests
                                                           ${PROJECT_SOURCE_DIR}/tests/fixtures/ice)
else()
  set_target_properties(bench_liveview_fanout PROPERTIES EXCLUDE_FROM_ALL ON)
  target_compile_definitions(bench_liveview_fanout PRIVATE ZV_BENCH_NO_PEER=1)
endif()
