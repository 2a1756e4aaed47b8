# The timecode-file input, the AviSynth input (the library is loaded at
# run time) and the threaded input, with the stand-in AviSynth libraries their tests load.
lorv_component(lorv_input_extra
  SOURCES input/timecode.cpp input/avs.cpp input/thread.cpp
  DEPS lorv_input lorv_base dl pthread)

if(LORV_TESTS)
  # fake_avisynth: the classic interface; fake_avisynth_plus: frame
  # accessors, no optional entry points; fake_avisynth_broken: no avs_invoke.
  foreach(variant "" "_plus" "_broken")
    set(lib fake_avisynth${variant})
    add_library(${lib} SHARED tests/fakes/fake_avisynth.cpp)
    target_include_directories(${lib} PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_options(${lib} PRIVATE ${LORV_WARNINGS} -fvisibility=hidden)
    if(variant STREQUAL "_plus")
      target_compile_definitions(${lib} PRIVATE FAKE_AVS_PLUS)
    elseif(variant STREQUAL "_broken")
      target_compile_definitions(${lib} PRIVATE FAKE_AVS_BROKEN)
    endif()
  endforeach()
endif()

lorv_unit_test(input_extra_test
  SOURCES tests/unit/input_extra/timecode_test.cpp tests/unit/input_extra/avs_test.cpp
          tests/unit/input_extra/thread_input_test.cpp
  DEPS lorv_input_extra lorv_input dl)
if(TARGET input_extra_test)
  add_dependencies(input_extra_test fake_avisynth fake_avisynth_plus fake_avisynth_broken)
  target_compile_definitions(input_extra_test PRIVATE
    FAKE_AVISYNTH_PATH="$<TARGET_FILE:fake_avisynth>"
    FAKE_AVISYNTH_PLUS_PATH="$<TARGET_FILE:fake_avisynth_plus>"
    FAKE_AVISYNTH_BROKEN_PATH="$<TARGET_FILE:fake_avisynth_broken>")
endif()
