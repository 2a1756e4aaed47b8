# Motion compensation, reference-plane preparation and the deblocking filter:
# portable forms and their function tables.
lorv_component(lorv_dsp_mc ENCODER
  SOURCES dsp/mc.cpp dsp/deblock.cpp
  DEPS lorv_mem)

lorv_unit_test(dsp_mc_test
  SOURCES tests/unit/dsp/mc_test.cpp tests/unit/dsp/deblock_test.cpp
  DEPS lorv_dsp_mc)

# The two checkdsp families join the harness's program once it exists (it is
# declared by a later fragment).
if(LORV_TESTS)
  function(lorv_dsp_mc_checkdsp)
    if(TARGET checkdsp)
      target_sources(checkdsp PRIVATE ${CMAKE_SOURCE_DIR}/tests/checkdsp/mc.cpp
                                      ${CMAKE_SOURCE_DIR}/tests/checkdsp/deblock.cpp)
      target_link_libraries(checkdsp PRIVATE lorv_dsp_mc)
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL lorv_dsp_mc_checkdsp)
endif()
