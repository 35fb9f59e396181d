# Runs the built gateway program; makes its database with the gateway's own table statements.
add_dependencies(bench_gateway_idle ZvorMG)
target_compile_definitions(bench_gateway_idle PRIVATE ZVMG_BINARY="$<TARGET_FILE:ZvorMG>")
target_link_libraries(bench_gateway_idle PRIVATE zv_core)
