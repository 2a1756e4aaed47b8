# End-to-end checks of the containers, filters and timecode files with real
# encodes of the lorv program, and MP4 playback in Chromium; the decoder check needs node and Chromium, and
# the container checks mkvtoolnix and flvmeta.
if(LORV_TESTS)
  find_program(LORV_NODE_FOR_IO node REQUIRED)
  add_executable(io_e2e_test
    tests/e2e/io_support.cpp tests/e2e/io_container_test.cpp tests/e2e/io_filter_test.cpp
    tests/e2e/io_timecode_test.cpp tests/e2e/io_mp4_play_test.cpp tests/e2e/subprocess.cpp
    tests/tools/mkv_reader.cpp tests/tools/flv_reader.cpp tests/tools/mp4_reader.cpp)
  target_include_directories(io_e2e_test PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(io_e2e_test PRIVATE ${LORV_WARNINGS})
  target_link_libraries(io_e2e_test PRIVATE GTest::gtest GTest::gtest_main pthread)
  add_dependencies(io_e2e_test lorv_cli)
  gtest_discover_tests(io_e2e_test WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} DISCOVERY_TIMEOUT 60
    PROPERTIES RESOURCE_LOCK chromium TIMEOUT 300
               ENVIRONMENT "LORV_BIN=$<TARGET_FILE_DIR:io_e2e_test>;LORV_SOURCE_DIR=${CMAKE_SOURCE_DIR};LORV_NODE=${LORV_NODE_FOR_IO}")
endif()
