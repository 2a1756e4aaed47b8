# Lookahead: half-resolution planes, frame cost estimation, frame-type decision (adaptive, and the
# fixed pattern's GOP rules it builds on), weighted-prediction analysis, the queues and the thread.
lorv_component(lorv_lookahead ENCODER
  SOURCES encoder/lookahead/lowres.cpp encoder/lookahead/cost.cpp encoder/lookahead/weights.cpp
          encoder/lookahead/slicetype.cpp encoder/lookahead/mbtree.cpp encoder/lookahead/lookahead.cpp
          encoder/lookahead/slicetype_fixed.cpp encoder/lookahead/lookahead_frame.cpp
          encoder/ratecontrol/ratecontrol_frame.cpp
  DEPS lorv_ratecontrol lorv_me lorv_analyse lorv_frame lorv_threads lorv_dsp_pixel lorv_dsp_mc lorv_api lorv_base)

lorv_unit_test(lookahead_test
  SOURCES tests/unit/lookahead/fixture.cpp tests/unit/lookahead/cost_test.cpp
          tests/unit/lookahead/slicetype_test.cpp tests/unit/lookahead/weights_test.cpp
          tests/unit/lookahead/queue_test.cpp
  DEPS lorv_lookahead lorv_frame lorv_analyse lorv_dsp_pixel lorv_dsp_mc lorv_api lorv_base)

# The lookahead through the lorv program, every stream checked by the
# independent decoder in one batch per group.
if(LORV_TESTS)
  add_executable(lookahead_e2e_test tests/e2e/lookahead_e2e_test.cpp tests/e2e/clips.cpp tests/e2e/subprocess.cpp)
  target_include_directories(lookahead_e2e_test PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(lookahead_e2e_test PRIVATE ${LORV_WARNINGS})
  target_compile_definitions(lookahead_e2e_test PRIVATE LORV_NODE_PATH="${LORV_NODE_FOR_ANALYSE}")
  target_link_libraries(lookahead_e2e_test PRIVATE GTest::gtest GTest::gtest_main pthread)
  add_dependencies(lookahead_e2e_test lorv_cli)
  gtest_discover_tests(lookahead_e2e_test WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} DISCOVERY_TIMEOUT 60
    PROPERTIES RESOURCE_LOCK chromium TIMEOUT 300
               ENVIRONMENT "LORV_BIN=$<TARGET_FILE_DIR:lookahead_e2e_test>")
endif()
