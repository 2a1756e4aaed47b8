# Analysis: mode decision, its cost tables and the choice of metrics.
lorv_component(lorv_analyse ENCODER
  SOURCES encoder/analyse/analyse.cpp encoder/analyse/analyse_intra.cpp encoder/analyse/analyse_inter.cpp
          encoder/analyse/analyse_p.cpp encoder/analyse/analyse_b.cpp encoder/analyse/costs.cpp
          encoder/analyse/metrics.cpp encoder/analyse/rd.cpp
          encoder/analyse/rd_refine.cpp
  DEPS lorv_me lorv_entropy lorv_recon lorv_dsp_pixel lorv_dsp_mc lorv_dsp_dct lorv_api lorv_base)

lorv_unit_test(analyse_test
  SOURCES tests/unit/analyse/costs_test.cpp tests/unit/analyse/intra_test.cpp tests/unit/analyse/analyse_test.cpp
          tests/unit/analyse/rd_test.cpp
  DEPS lorv_analyse lorv_entropy lorv_api)

# The P analysis through the lorv program; the decoder check needs node and
# Chromium.
if(LORV_TESTS)
  find_program(LORV_NODE_FOR_ANALYSE node REQUIRED)
  add_executable(analyse_e2e_test tests/unit/analyse/analyse_e2e_test.cpp tests/e2e/subprocess.cpp)
  target_include_directories(analyse_e2e_test PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(analyse_e2e_test PRIVATE ${LORV_WARNINGS})
  target_compile_definitions(analyse_e2e_test PRIVATE LORV_NODE_PATH="${LORV_NODE_FOR_ANALYSE}")
  target_link_libraries(analyse_e2e_test PRIVATE GTest::gtest GTest::gtest_main pthread)
  add_dependencies(analyse_e2e_test lorv_cli)
  gtest_discover_tests(analyse_e2e_test WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} DISCOVERY_TIMEOUT 60
    PROPERTIES RESOURCE_LOCK chromium TIMEOUT 300
               ENVIRONMENT "LORV_BIN=$<TARGET_FILE_DIR:analyse_e2e_test>")
endif()

# B frames through the lorv program: a matrix of settings, every stream
# checked by the independent decoder in one batch.
if(LORV_TESTS)
  add_executable(bframes_e2e_test tests/e2e/bframes_e2e_test.cpp tests/e2e/clips.cpp tests/e2e/subprocess.cpp)
  target_include_directories(bframes_e2e_test PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(bframes_e2e_test PRIVATE ${LORV_WARNINGS})
  target_compile_definitions(bframes_e2e_test PRIVATE LORV_NODE_PATH="${LORV_NODE_FOR_ANALYSE}")
  target_link_libraries(bframes_e2e_test PRIVATE GTest::gtest GTest::gtest_main pthread)
  add_dependencies(bframes_e2e_test lorv_cli)
  gtest_discover_tests(bframes_e2e_test WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} DISCOVERY_TIMEOUT 60
    PROPERTIES RESOURCE_LOCK chromium TIMEOUT 300
               ENVIRONMENT "LORV_BIN=$<TARGET_FILE_DIR:bframes_e2e_test>")
endif()
