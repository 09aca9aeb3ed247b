# Project-wide compile settings live on INTERFACE targets that every target links
# privately; nothing here touches CMAKE_CXX_FLAGS.

get_filename_component(TP_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

add_library(tp_options INTERFACE)
target_include_directories(tp_options INTERFACE ${TP_ROOT})
if(MSVC)
  target_compile_options(tp_options INTERFACE /W4 /WX /permissive- /Zc:__cplusplus)
else()
  target_compile_options(tp_options INTERFACE -Wall -Wextra -Werror)
endif()
target_compile_definitions(tp_options INTERFACE BOOST_ASIO_NO_DEPRECATED)

if(TP_SANITIZE)
  target_compile_options(tp_options INTERFACE
    -fsanitize=${TP_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(tp_options INTERFACE -fsanitize=${TP_SANITIZE})
endif()

# tp_library(NAME SOURCES... [DEPS ...]): one static library per module.
function(tp_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE tp_options)
  target_include_directories(${name} PUBLIC ${TP_ROOT})
endfunction()

# tp_test(NAME SOURCES... [DEPS ...]): a GoogleTest binary registered with ctest.
function(tp_test name)
  if(NOT TP_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main tp_options)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ENVIRONMENT "TP_BUILD_DIR=${CMAKE_BINARY_DIR};TP_SOURCE_DIR=${TP_ROOT}")
endfunction()

# tp_version_resource(TARGET DESCRIPTION): on Windows, the program gets a version resource
# (cmake/version.rc.in) with the project's version and `DESCRIPTION`; elsewhere nothing.
function(tp_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  set(TP_RC_NAME ${target})
  set(TP_RC_FILE ${target}.exe)
  set(TP_RC_DESCRIPTION "${description}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
