# The shared base below the library and the program: integer helpers, the
# aligned allocator, the platform layer, the logging sink and strict number
# reading.
lorv_component(lorv_base ENCODER SOURCES base/mem.cpp base/osdep.cpp base/log.cpp base/number.cpp)

# Include direction: the library never includes the program, dsp and core
# never the encoder, input, output and filters never the front end, the
# encoder's role folders below the pipeline never its state. The other two
# tests prove the check on a tree with planted wrong includes.
if(LORV_TESTS)
  add_test(NAME include_direction COMMAND bash ${CMAKE_SOURCE_DIR}/tests/layering/include_direction.sh)
  add_test(NAME include_direction_catches
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/layering/include_direction.sh ${CMAKE_SOURCE_DIR}/tests/data/layering)
  set_tests_properties(include_direction_catches PROPERTIES
    PASS_REGULAR_EXPRESSION "dsp/bad.h:2: dsp/ may not include encoder/.*input/bad.cpp:3: input/ may not include frontend/|input/bad.cpp:3: input/ may not include frontend/.*dsp/bad.h:2: dsp/ may not include encoder/"
    FAIL_REGULAR_EXPRESSION "base/good.h")
  add_test(NAME include_direction_catches_roles
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/layering/include_direction.sh ${CMAKE_SOURCE_DIR}/tests/data/layering)
  set_tests_properties(include_direction_catches_roles PROPERTIES
    PASS_REGULAR_EXPRESSION "encoder/me/bad.h:2: encoder/me/ may not include encoder/state.h")
endif()

lorv_unit_test(base_test SOURCES tests/unit/base/log_test.cpp DEPS lorv_base)
