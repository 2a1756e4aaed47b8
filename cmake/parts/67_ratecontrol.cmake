# Rate control: frame and macroblock quantisers, the VBV buffer model with its row-level control,
# filler and HRD timing, and the buffer plan the lookahead makes over its window.
lorv_component(lorv_ratecontrol ENCODER
  SOURCES encoder/ratecontrol/ratecontrol.cpp encoder/ratecontrol/vbv.cpp encoder/ratecontrol/bands.cpp encoder/ratecontrol/aq.cpp
          encoder/ratecontrol/stats_file.cpp encoder/ratecontrol/twopass.cpp encoder/ratecontrol/twopass_mbtree.cpp
          encoder/ratecontrol/zones.cpp
  DEPS lorv_frame lorv_syntax lorv_bitstream lorv_api lorv_base)

# Rate control through the lorv program: the CPB schedule of every HRD stream checked by a reading
# of Annex C of its own, bitrate accuracy, the rate factor's order, the messages; every stream
# checked by the independent decoder in one batch per group.
if(LORV_TESTS)
  find_program(LORV_NODE_FOR_RC node REQUIRED)
  add_executable(ratecontrol_e2e_test tests/e2e/ratecontrol_e2e_test.cpp tests/e2e/clips.cpp tests/e2e/cpb_check.cpp tests/e2e/subprocess.cpp)
  target_include_directories(ratecontrol_e2e_test PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(ratecontrol_e2e_test PRIVATE ${LORV_WARNINGS})
  target_compile_definitions(ratecontrol_e2e_test PRIVATE LORV_NODE_PATH="${LORV_NODE_FOR_RC}")
  target_link_libraries(ratecontrol_e2e_test PRIVATE GTest::gtest GTest::gtest_main pthread)
  add_dependencies(ratecontrol_e2e_test lorv_cli)
  gtest_discover_tests(ratecontrol_e2e_test WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} DISCOVERY_TIMEOUT 60
    PROPERTIES RESOURCE_LOCK chromium TIMEOUT 300
               ENVIRONMENT "LORV_BIN=$<TARGET_FILE_DIR:ratecontrol_e2e_test>")
endif()

lorv_unit_test(ratecontrol_test
  SOURCES tests/unit/ratecontrol/ratecontrol_test.cpp
  DEPS lorv_ratecontrol lorv_syntax lorv_api lorv_base)

# Multi-pass statistics, zones and quantisation matrices through the lorv program; every stream
# checked by the independent decoder.
if(LORV_TESTS)
  add_executable(multipass_e2e_test tests/e2e/multipass_e2e_test.cpp tests/e2e/cpb_check.cpp tests/e2e/subprocess.cpp)
  target_include_directories(multipass_e2e_test PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(multipass_e2e_test PRIVATE ${LORV_WARNINGS})
  target_compile_definitions(multipass_e2e_test PRIVATE LORV_NODE_PATH="${LORV_NODE_FOR_RC}")
  target_link_libraries(multipass_e2e_test PRIVATE GTest::gtest GTest::gtest_main pthread)
  add_dependencies(multipass_e2e_test lorv_cli)
  gtest_discover_tests(multipass_e2e_test WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} DISCOVERY_TIMEOUT 60
    PROPERTIES RESOURCE_LOCK chromium TIMEOUT 300
               ENVIRONMENT "LORV_BIN=$<TARGET_FILE_DIR:multipass_e2e_test>")
endif()
