# Needs the camera test peer, which is built with the tests.
if(TARGET zv_camera_fixtures)
  target_link_libraries(bench_camera_reader PRIVATE zv_camera zv_camera_fixtures)
else()
  set_target_properties(bench_camera_reader PROPERTIES EXCLUDE_FROM_ALL ON)
  target_compile_definitions(bench_camera_reader PRIVATE ZV_BENCH_NO_PEER=1)
endif()
