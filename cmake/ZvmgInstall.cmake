# The installation: one program folder (the prefix) holding every program side by side, as the watchdog
# starts the gateway and the upload service from its own folder and the gateway finds its plug-ins, its
# SIP agent and cfg.ini next to itself. `cmake --install <build> --prefix <folder>` (or `make install`).
#
# Every library our programs link is a system library; none of ours is shared, so the installed files
# carry no run path (CMake drops the build tree's at install) and nothing points into the build tree.

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/opt/zvmg" CACHE PATH "The program folder an install fills" FORCE)
endif()

install(TARGETS ZvorMG ZvmgOssServer ZvorMGDaemon SipAgent TableBrowser RUNTIME DESTINATION .)
# The talk plug-ins: the intercom one beside the gateway, RelayTalk in its own folder.
install(TARGETS IntercomTalk LIBRARY DESTINATION .)
install(TARGETS RelayTalk LIBRARY DESTINATION RelayTalk)
# The relay broker's settings, access rules and retain guard plug-in (an installation's broker names
# them in its own settings file).
install(FILES ${PROJECT_SOURCE_DIR}/libs/livemedia/relay/mosquitto.conf
              ${PROJECT_SOURCE_DIR}/libs/livemedia/relay/mosquitto-acl
        DESTINATION relay PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(TARGETS RelayRetainGuard LIBRARY DESTINATION relay)

# The default cfg.ini only where there is none: an installation's own settings (and the object-storage
# secret the gateway writes there) survive every later install. Mode 0600, as the programs keep it.
install(CODE "set(zvmg_cfg_default \"${PROJECT_SOURCE_DIR}/scripts/cfg.ini.default\")")
install(CODE [[
  set(zvmg_cfg "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/cfg.ini")
  if(EXISTS "${zvmg_cfg}" OR IS_SYMLINK "${zvmg_cfg}")
    message(STATUS "Kept: ${zvmg_cfg}")
  else()
    message(STATUS "Installing: ${zvmg_cfg}")
    file(COPY_FILE "${zvmg_cfg_default}" "${zvmg_cfg}.part")
    file(CHMOD "${zvmg_cfg}.part" PERMISSIONS OWNER_READ OWNER_WRITE)
    file(RENAME "${zvmg_cfg}.part" "${zvmg_cfg}" NO_REPLACE)
  endif()
]])
