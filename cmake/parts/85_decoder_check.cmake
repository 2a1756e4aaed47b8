# The independent decoder check: Chromium's WebCodecs decoder, driven by
# tests/decoder/decode.mjs, first proven on the conformance streams.
if(LORV_TESTS)
  find_program(LORV_NODE node REQUIRED)
  add_test(NAME decoder_conformance
           COMMAND ${LORV_NODE} ${CMAKE_SOURCE_DIR}/tests/decoder/conformance.mjs
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  add_test(NAME decoder_selftest
           COMMAND ${LORV_NODE} --test ${CMAKE_SOURCE_DIR}/tests/decoder/selftest.mjs
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(decoder_conformance decoder_selftest PROPERTIES RESOURCE_LOCK chromium TIMEOUT 300)
endif()
