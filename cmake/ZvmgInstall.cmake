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
# them in its own settings file). The installed settings name the installed plug-in where the source
# file names the build folder's.
install(FILES ${PROJECT_SOURCE_DIR}/libs/livemedia/relay/mosquitto-acl
        DESTINATION relay PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(TARGETS RelayRetainGuard LIBRARY DESTINATION relay)
install(CODE "set(zvmg_relay_conf \"${PROJECT_SOURCE_DIR}/libs/livemedia/relay/mosquitto.conf\")")
install(CODE [[
  set(zvmg_conf "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/relay/mosquitto.conf")
  file(READ "${zvmg_relay_conf}" zvmg_text)
  set(zvmg_built "built into relay/ below the build folder")
  string(FIND "${zvmg_text}" "${zvmg_built}" zvmg_at)
  if(zvmg_at EQUAL -1)
    message(FATAL_ERROR "${zvmg_relay_conf} no longer says where the build puts the plug-in")
  endif()
  string(REPLACE "${zvmg_built}" "installed as
# ${CMAKE_INSTALL_PREFIX}/relay/libRelayRetainGuard.so" zvmg_text
         "${zvmg_text}")
  message(STATUS "Installing: ${zvmg_conf}")
  file(WRITE "${zvmg_conf}" "${zvmg_text}")
  file(CHMOD "${zvmg_conf}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_PREFIX}/relay/mosquitto.conf")
]])

# The default cfg.ini only where there is none: an installation's own settings (and the object-storage
# secret the gateway writes there) survive every later install. Mode 0600, as the programs keep it. It is
# made under a temporary name of this install's own and moved in without replacing a cfg.ini made
# meanwhile; the temporary name is removed afterwards, since CMake's NO_REPLACE may move by a hard link
# and leave the old name as a second name of cfg.ini. A "cfg.ini.part" an earlier install left that way
# (a second name of cfg.ini, or an old copy of its secrets once the gateway replaced cfg.ini) goes too.
install(CODE "set(zvmg_cfg_default \"${PROJECT_SOURCE_DIR}/scripts/cfg.ini.default\")")
install(CODE [[
  set(zvmg_cfg "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/cfg.ini")
  if(EXISTS "${zvmg_cfg}.part" OR IS_SYMLINK "${zvmg_cfg}.part")
    message(STATUS "Removing: ${zvmg_cfg}.part")
    file(REMOVE "${zvmg_cfg}.part")
  endif()
  if(EXISTS "${zvmg_cfg}" OR IS_SYMLINK "${zvmg_cfg}")
    message(STATUS "Kept: ${zvmg_cfg}")
  else()
    message(STATUS "Installing: ${zvmg_cfg}")
    string(RANDOM LENGTH 16 ALPHABET 0123456789abcdef zvmg_tag)
    set(zvmg_part "${zvmg_cfg}.${zvmg_tag}.part")
    file(COPY_FILE "${zvmg_cfg_default}" "${zvmg_part}")
    file(CHMOD "${zvmg_part}" PERMISSIONS OWNER_READ OWNER_WRITE)
    file(RENAME "${zvmg_part}" "${zvmg_cfg}" NO_REPLACE RESULT zvmg_moved)
    file(REMOVE "${zvmg_part}")
    # NO_REPLACE moves by a hard link, which vfat, exFAT and some FUSE shares refuse: then nothing is in
    # place and the install fails; only a cfg.ini that is there is reported kept.
    if(zvmg_moved STREQUAL "NO_REPLACE" AND (EXISTS "${zvmg_cfg}" OR IS_SYMLINK "${zvmg_cfg}"))
      message(STATUS "Kept: ${zvmg_cfg} (made while this install ran)")
    elseif(NOT zvmg_moved STREQUAL "0")
      message(FATAL_ERROR "cfg.ini is not installed: ${zvmg_cfg} could not be made (${zvmg_moved}); the "
                          "move that never replaces a cfg.ini needs hard links, which this file system may "
                          "refuse. Copy ${zvmg_cfg_default} there as cfg.ini with mode 0600.")
    endif()
  endif()
]])
