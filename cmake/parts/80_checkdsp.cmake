# The primitive-check harness: every function table rebuilt at each
# capability level of this machine, new forms compared with the portable ones.
if(LORV_TESTS)
  set(CHECKDSP_SOURCES tests/checkdsp/checkdsp.cpp)
  set(CHECKDSP_DEPS lorv_cpu)

  # A family file joins once some component builds the table it checks:
  # checkdsp_family(<family file> <source file of the table's initialiser>).
  get_property(checkdsp_components GLOBAL PROPERTY LORV_ENCODER_COMPONENTS)
  function(checkdsp_family file table_source)
    foreach(c ${checkdsp_components})
      get_target_property(srcs ${c} SOURCES)
      foreach(s ${srcs})
        if(s STREQUAL table_source OR s STREQUAL "${CMAKE_SOURCE_DIR}/${table_source}")
          set(CHECKDSP_SOURCES ${CHECKDSP_SOURCES} ${file} PARENT_SCOPE)
          set(CHECKDSP_DEPS ${CHECKDSP_DEPS} ${c} PARENT_SCOPE)
          return()
        endif()
      endforeach()
    endforeach()
    message(STATUS "checkdsp: ${file} left out, nothing builds ${table_source} yet")
  endfunction()

  checkdsp_family(tests/checkdsp/nal.cpp core/nal.cpp)
  checkdsp_family(tests/checkdsp/pixel.cpp dsp/pixel.cpp)
  checkdsp_family(tests/checkdsp/predict.cpp dsp/predict.cpp)
  checkdsp_family(tests/checkdsp/dct.cpp dsp/dct.cpp)
  checkdsp_family(tests/checkdsp/scan.cpp dsp/scan.cpp)
  checkdsp_family(tests/checkdsp/quant.cpp dsp/quant.cpp)
  checkdsp_family(tests/checkdsp/mc.cpp dsp/mc.cpp)
  checkdsp_family(tests/checkdsp/deblock.cpp dsp/deblock.cpp)
  list(REMOVE_DUPLICATES CHECKDSP_DEPS)

  add_executable(checkdsp ${CHECKDSP_SOURCES})
  target_include_directories(checkdsp PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(checkdsp PRIVATE ${LORV_WARNINGS})
  target_link_libraries(checkdsp PRIVATE ${CHECKDSP_DEPS})
  add_test(NAME checkdsp COMMAND checkdsp WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  add_test(NAME checkdsp_selfcheck COMMAND checkdsp --self-check --seed=1
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
endif()
