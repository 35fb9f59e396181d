# Messages and transports: jsoncpp for the message parser, libevent (with its pthreads locking) for the
# UDP receive loops.
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(LIBEVENT REQUIRED IMPORTED_TARGET libevent libevent_pthreads)
target_link_libraries(zv_core PUBLIC PkgConfig::JSONCPP PkgConfig::LIBEVENT)
