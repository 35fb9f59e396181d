# Needs the intercom device simulator, the intercom plug-in and the video-talk test fixture, which are
# built with the tests.
if(TARGET zv_intercom_fixtures AND TARGET IntercomTalk)
  target_link_libraries(bench_videotalk_bridge PRIVATE zv_media zv_intercom_fixtures ice_test_fixtures GTest::gtest
                        PkgConfig::SQLITE3 PkgConfig::JSONCPP ${CMAKE_DL_LIBS})
  target_include_directories(bench_videotalk_bridge PRIVATE ${PROJECT_SOURCE_DIR}/tests
                             ${PROJECT_SOURCE_DIR}/tests/gateway/media/videotalk)
  target_compile_definitions(bench_videotalk_bridge PRIVATE ZV_PLUGIN_INTERCOM="$<TARGET_FILE:IntercomTalk>")
  add_dependencies(bench_videotalk_bridge IntercomTalk intercom_sim)
else()
  set_target_properties(bench_videotalk_bridge PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
