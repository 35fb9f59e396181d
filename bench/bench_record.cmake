# The recorder and the recording tests' helpers (x264-made stream split into access units).
target_link_libraries(bench_record PRIVATE zv_media PkgConfig::JSONCPP)
target_include_directories(bench_record PRIVATE ${PROJECT_SOURCE_DIR}/tests)
