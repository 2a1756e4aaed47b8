# libFuzzer harnesses of every parser that reads outside input, and of
# encoder open with a fuzzed parameter block (tests/fuzz, run by tools/fuzz.sh).
if(NOT LORV_FUZZ)
  return()
endif()

# Comparison tracing guides the fuzzer through parsers and decisions; in the
# pixel primitives and the cost tables it only slows every encode down
# (two thirds of the encoder harness's time).
file(GLOB fuzz_untraced ${CMAKE_SOURCE_DIR}/dsp/*.cpp ${CMAKE_SOURCE_DIR}/encoder/costs.cpp)
set_property(SOURCE ${fuzz_untraced} APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize-coverage=trace-cmp)

# The stand-in AviSynth library of the AviSynth harness.
add_library(fuzz_fake_avisynth SHARED tests/fakes/fake_avisynth.cpp)
target_include_directories(fuzz_fake_avisynth PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(fuzz_fake_avisynth PRIVATE ${LORV_WARNINGS} -fvisibility=hidden)

add_library(lorv_fuzz_common STATIC tests/fuzz/fuzz_common.cpp)
target_include_directories(lorv_fuzz_common PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(lorv_fuzz_common PRIVATE ${LORV_WARNINGS})
target_link_libraries(lorv_fuzz_common PUBLIC lorv_base)

add_custom_target(lorv_fuzzers)

# lorv_fuzzer(<name> <libraries...>): tests/fuzz/fuzz_<name>.cpp as fuzz_<name>.
function(lorv_fuzzer name)
  add_executable(fuzz_${name} tests/fuzz/fuzz_${name}.cpp)
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(fuzz_${name} PRIVATE ${LORV_WARNINGS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${name} PRIVATE lorv_fuzz_common ${ARGN})
  add_dependencies(lorv_fuzzers fuzz_${name})
endfunction()

function(lorv_fuzzers_declare)
  lorv_fuzzer(y4m lorv_input)
  lorv_fuzzer(raw_name lorv_input)
  lorv_fuzzer(timecode lorv_input_extra lorv_input)
  lorv_fuzzer(avs lorv_input_extra lorv_input dl)
  target_compile_definitions(fuzz_avs PRIVATE LORV_FUZZ_FAKE_AVISYNTH="$<TARGET_FILE:fuzz_fake_avisynth>")
  add_dependencies(fuzz_avs fuzz_fake_avisynth)
  lorv_fuzzer(qpfile lorv_frontend)
  lorv_fuzzer(vf lorv_filters lorv_input)
  lorv_fuzzer(param lorv_api)
  lorv_fuzzer(encoder lorv lorv_input)
  lorv_fuzzer(stats lorv_ratecontrol lorv_syntax lorv_api lorv_base)
  lorv_fuzzer(zones lorv_ratecontrol lorv_api lorv_base)
  lorv_fuzzer(cqm lorv_syntax lorv_api lorv_base)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL lorv_fuzzers_declare)
