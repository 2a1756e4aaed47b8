# The encoder at the top: its public calls (open, validation, reconfiguration, close), the frame
# pipeline and the slice writer, the decoded picture buffer, the statistics and the tables it
# owns; their unit and stream tests.
lorv_component(lorv_encoder ENCODER
  SOURCES encoder/encoder.cpp encoder/validate.cpp encoder/pipeline.cpp encoder/frame_threads.cpp encoder/slice_threads.cpp encoder/slice.cpp encoder/reference.cpp
          encoder/stats.cpp encoder/tables.cpp
  DEPS lorv_ratecontrol lorv_lookahead lorv_analyse lorv_me lorv_recon lorv_entropy lorv_syntax lorv_frame
       lorv_dsp_mc lorv_dsp_dct lorv_dsp_pixel lorv_dsp_check lorv_bitstream lorv_api lorv_cpu lorv_base)

lorv_unit_test(encoder_test
  SOURCES tests/unit/encoder/set_test.cpp tests/unit/encoder/sei_test.cpp tests/unit/encoder/validate_test.cpp
          tests/unit/encoder/encoder_api_test.cpp
  DEPS lorv_encoder)

lorv_unit_test(pipeline_test
  SOURCES tests/unit/pipeline/macroblock_test.cpp tests/unit/pipeline/slice_test.cpp
          tests/unit/pipeline/stats_test.cpp tests/unit/pipeline/pipeline_test.cpp
          tests/unit/pipeline/slicetype_test.cpp tests/unit/pipeline/aq_test.cpp
  DEPS lorv_encoder)

# Stream tests: every encode of the matrix decoded by the independent
# decoder (one browser for all of them), so they run as one CTest test.
if(LORV_TESTS)
  add_executable(streams_test tests/e2e/streams_test.cpp tests/e2e/streams_clips.cpp tests/e2e/subprocess.cpp)
  target_include_directories(streams_test PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(streams_test PRIVATE ${LORV_WARNINGS})
  target_link_libraries(streams_test PRIVATE GTest::gtest GTest::gtest_main pthread)
  add_dependencies(streams_test lorv_cli encode_y4m)
  # The library example, for settings only named options reach.
  add_executable(encode_y4m examples/encode_y4m.c)
  target_include_directories(encode_y4m PRIVATE ${CMAKE_SOURCE_DIR}/api)
  target_compile_options(encode_y4m PRIVATE ${LORV_WARNINGS})
  target_link_libraries(encode_y4m PRIVATE lorv_static)
  set_target_properties(encode_y4m PROPERTIES LINKER_LANGUAGE CXX)
  find_program(LORV_NODE_FOR_STREAMS node REQUIRED)
  add_test(NAME streams_decoder_check COMMAND streams_test WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(streams_decoder_check PROPERTIES RESOURCE_LOCK chromium TIMEOUT 600
                       ENVIRONMENT "LORV_BIN=$<TARGET_FILE_DIR:streams_test>;LORV_SOURCE_DIR=${CMAKE_SOURCE_DIR};LORV_NODE=${LORV_NODE_FOR_STREAMS}")
  # A few cases again with every vector form checked against its portable
  # form on each call (the checking mode aborts on a difference).
  if(LORV_DSP_CHECK)
    set(dsp_check_cases "ip_fast_pan,partitions_all,subme_9,noise_reduction,bframes_strict_pyramid_weightb")
    set(dsp_check_cases "${dsp_check_cases},weighted_duplicates,chroma_422,chroma_444,interlaced_pairs,lossless,real_clip")
    add_test(NAME streams_decoder_check_dsp COMMAND streams_test --gtest_filter=Matrix/*
             WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    set_tests_properties(streams_decoder_check_dsp PROPERTIES RESOURCE_LOCK chromium TIMEOUT 600
                         ENVIRONMENT "LORV_CHECK_DSP=1;LORV_STREAM_CASES=${dsp_check_cases};LORV_BIN=$<TARGET_FILE_DIR:streams_test>;LORV_SOURCE_DIR=${CMAKE_SOURCE_DIR};LORV_NODE=${LORV_NODE_FOR_STREAMS}")
  endif()
endif()

# Forced frame types through the lorv program: random qpfiles over the GOP
# settings, every stream checked by the independent decoder in one batch.
if(LORV_TESTS)
  find_program(LORV_NODE_FOR_FORCED node REQUIRED)
  add_executable(forced_types_e2e_test tests/e2e/forced_types_e2e_test.cpp tests/e2e/subprocess.cpp)
  target_include_directories(forced_types_e2e_test PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(forced_types_e2e_test PRIVATE ${LORV_WARNINGS})
  target_compile_definitions(forced_types_e2e_test PRIVATE LORV_NODE_PATH="${LORV_NODE_FOR_FORCED}")
  target_link_libraries(forced_types_e2e_test PRIVATE GTest::gtest GTest::gtest_main pthread)
  add_dependencies(forced_types_e2e_test lorv_cli)
  gtest_discover_tests(forced_types_e2e_test WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} DISCOVERY_TIMEOUT 60
    PROPERTIES RESOURCE_LOCK chromium TIMEOUT 300
               ENVIRONMENT "LORV_BIN=$<TARGET_FILE_DIR:forced_types_e2e_test>")
endif()

# Golden streams: the MD5 of every encode of a fixed set against
# tests/data/golden/streams.md5 (regenerate: LORV_GOLDEN_UPDATE=1 build/golden_test).
if(LORV_TESTS)
  add_executable(golden_test tests/e2e/golden_test.cpp tests/e2e/streams_clips.cpp tests/e2e/subprocess.cpp)
  target_include_directories(golden_test PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(golden_test PRIVATE ${LORV_WARNINGS})
  target_link_libraries(golden_test PRIVATE GTest::gtest pthread)
  add_dependencies(golden_test lorv_cli)
  add_test(NAME golden_streams COMMAND golden_test WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(golden_streams PROPERTIES TIMEOUT 600
                       ENVIRONMENT "LORV_BIN=$<TARGET_FILE_DIR:golden_test>;LORV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endif()
