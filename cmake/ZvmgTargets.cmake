# Shared helpers for our own targets: warnings as errors, sanitizers, test registration.

if(ZVMG_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(ZVMG_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ZVMG_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZVMG_SANITIZE must be empty, address or thread")
endif()

option(ZVMG_THREAD_SAFETY "clang: lock rules (thread-safety annotations) checked as errors" OFF)

function(zvmg_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers)
  if(ZVMG_THREAD_SAFETY)
    target_compile_options(${target} PRIVATE -Wthread-safety -Wthread-safety-beta)
  endif()
endfunction()

# zvmg_library(name SOURCES ... [INCLUDES dir ...] [DEPS ...] [PRIVATE_DEPS ...])
# INCLUDES: its public header folders. DEPS: libraries its public headers include (users get them too);
# PRIVATE_DEPS: libraries only its sources use. A library's dependencies are all named in this call.
function(zvmg_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS;INCLUDES" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  zvmg_warnings(${name})
  if(A_INCLUDES)
    target_include_directories(${name} PUBLIC ${A_INCLUDES})
  endif()
  if(A_DEPS)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  endif()
  if(A_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${A_PRIVATE_DEPS})
  endif()
endfunction()

# zvmg_test(name SOURCES ... [DEPS ...] [LABELS ...] [PROPERTIES ...])
# Every test case runs as its own CTest test (own process).
function(zvmg_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  zvmg_warnings(${name})
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${A_LABELS}" ${A_PROPERTIES})
endfunction()

# Adds every folder below `root` that has a CMakeLists.txt (RECURSE: at any depth), in sorted order.
function(zvmg_add_subdirs root)
  cmake_parse_arguments(A "RECURSE" "" "" ${ARGN})
  if(A_RECURSE)
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${root}/*/CMakeLists.txt)
  else()
    file(GLOB lists CONFIGURE_DEPENDS ${root}/*/CMakeLists.txt)
  endif()
  list(SORT lists)
  foreach(list_file ${lists})
    get_filename_component(dir ${list_file} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()

# A plane of the gateway: every .cpp below <folder> (its component subfolders included) in one library
# linked PUBLIC to the arguments after the folder. Each component's *.cmake file beside its sources adds
# that component's own dependencies (PUBLIC where its headers include them, else PRIVATE). Nothing is
# created while the folder has no source.
function(zvmg_plane_library name folder)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  zvmg_library(${name} SOURCES ${sources} INCLUDES ${CMAKE_CURRENT_SOURCE_DIR} DEPS ${ARGN})
  file(GLOB_RECURSE deps CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cmake)
  list(SORT deps)
  foreach(f ${deps})
    include(${f})
  endforeach()
endfunction()

# A test that runs the built ZvorMG program (tests/fixtures/gateway_program.h). Such tests start and end
# processes named ZvorMG, so they hold one lock and never run at the same time.
function(zvmg_program_test name)
  zvmg_test(${name} ${ARGN} LABELS peer PROPERTIES RESOURCE_LOCK zvormg_process)
  target_compile_definitions(${name} PRIVATE ZVMG_BINARY="$<TARGET_FILE:ZvorMG>")
  add_dependencies(${name} ZvorMG)
endfunction()

# Runs a test binary (only the cases FILTER names, when given) once more as "<target>.other_systemd", where
# systemd's presence is the opposite of this machine's (tests/fixtures/other_systemd.sh), so tests that meet
# systemd run both ways. Skipped where no mount namespace can be made. One at a time with the program tests.
function(zvmg_other_systemd_test target)
  cmake_parse_arguments(A "" "FILTER" "" ${ARGN})
  set(filter)
  if(A_FILTER)
    set(filter --gtest_filter=${A_FILTER})
  endif()
  add_test(NAME ${target}.other_systemd
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/fixtures/other_systemd.sh $<TARGET_FILE:${target}> ${filter})
  set_tests_properties(${target}.other_systemd PROPERTIES
    LABELS peer RESOURCE_LOCK zvormg_process SKIP_RETURN_CODE 77 TIMEOUT 900)
endfunction()
