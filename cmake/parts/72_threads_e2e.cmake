# Threaded encodes through the lorv program: frame threads, sliced threads
# and threaded input, each case decoded by the independent decoder and
# encoded five times at once with identical bytes. Labelled "threads": the
# ThreadSanitizer pass of test.sh runs this label.
if(LORV_TESTS)
  add_executable(threads_e2e_test tests/e2e/threads_e2e_test.cpp tests/e2e/streams_clips.cpp tests/e2e/subprocess.cpp)
  target_include_directories(threads_e2e_test PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(threads_e2e_test PRIVATE ${LORV_WARNINGS})
  target_link_libraries(threads_e2e_test PRIVATE GTest::gtest GTest::gtest_main pthread)
  add_dependencies(threads_e2e_test lorv_cli)
  find_program(LORV_NODE_FOR_THREADS node REQUIRED)
  add_test(NAME threads_decoder_check COMMAND threads_e2e_test WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(threads_decoder_check PROPERTIES RESOURCE_LOCK chromium TIMEOUT 600 LABELS threads
                       ENVIRONMENT "LORV_BIN=$<TARGET_FILE_DIR:threads_e2e_test>;LORV_SOURCE_DIR=${CMAKE_SOURCE_DIR};LORV_NODE=${LORV_NODE_FOR_THREADS}")
endif()
