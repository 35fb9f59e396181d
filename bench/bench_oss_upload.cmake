# The upload manager against the fake object store, beside a `curl -T` loop to the same store.
target_link_libraries(bench_oss_upload PRIVATE zv_ossupload)
target_include_directories(bench_oss_upload PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(bench_oss_upload PRIVATE
  ZVMG_FAKE_OSS_SCRIPT="${PROJECT_SOURCE_DIR}/tests/fixtures/fake_oss.py"
  ZVMG_CURL_PUT_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/oss_curl_put.sh")
