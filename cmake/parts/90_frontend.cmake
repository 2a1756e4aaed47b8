# The lorv program: option parsing, help, start-up and the encode loop in the
# library lorv_frontend; the program lorv; and lorv_fake, the same program
# built against a scripted stand-in for the encoder, for the tests.
lorv_component(lorv_frontend
  SOURCES frontend/options.cpp frontend/help.cpp frontend/startup.cpp frontend/encode_loop.cpp
          frontend/driver.cpp frontend/timestamps.cpp frontend/qpfile.cpp frontend/progress.cpp
          frontend/input_modules.cpp frontend/output_files.cpp
  DEPS lorv_api lorv_base lorv_input lorv_input_extra lorv_filters lorv_output)

# Deferred to the end of the top-level file, when every component has been
# declared and the encoder library `lorv` exists.
function(lorv_frontend_programs)
  get_property(components GLOBAL PROPERTY LORV_CLI_COMPONENTS)

  add_executable(lorv_cli frontend/main.cpp)
  set_target_properties(lorv_cli PROPERTIES OUTPUT_NAME lorv)
  target_compile_options(lorv_cli PRIVATE ${LORV_WARNINGS} -fno-exceptions)
  if(LORV_SHARED)
    # As a distribution ships it: the encoder comes from liblorv.so. The
    # shared library comes before the components' own dependencies on the
    # link line, so the public calls are taken from it; the program keeps its
    # own copy of the base it shares with the encoder (allocator,
    # platform layer, logging).
    target_link_libraries(lorv_cli PRIVATE lorv_frontend ${components} lorv_shared lorv_base)
  else()
    target_link_libraries(lorv_cli PRIVATE lorv_frontend ${components} lorv)
  endif()

  if(LORV_TESTS)
    add_executable(lorv_fake frontend/main.cpp tests/fakes/fake_encoder.cpp)
    target_include_directories(lorv_fake PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_options(lorv_fake PRIVATE ${LORV_WARNINGS})
    target_link_libraries(lorv_fake PRIVATE lorv_frontend ${components} lorv_api)

    lorv_unit_test(frontend_test
      SOURCES tests/unit/frontend/timestamps_test.cpp tests/unit/frontend/qpfile_test.cpp
              tests/unit/frontend/progress_test.cpp tests/unit/frontend/startup_rules_test.cpp
              tests/unit/frontend/cli_number_test.cpp
      DEPS lorv_frontend)
    lorv_unit_test(frontend_e2e_test
      SOURCES tests/e2e/subprocess.cpp tests/e2e/clips.cpp tests/e2e/cli_test.cpp
              tests/e2e/encode_loop_test.cpp tests/e2e/data_safety_test.cpp tests/tools/mkv_reader.cpp
              tests/tools/mp4_reader.cpp
      DEPS lorv_frontend)
    add_dependencies(frontend_e2e_test lorv_fake)
    # The real program is tested too once the encoder library is in the build.
    if(TARGET lorv_encoder)
      add_dependencies(frontend_e2e_test lorv_cli)
      target_compile_definitions(frontend_e2e_test PRIVATE LORV_E2E_REAL_PROGRAM)
      # Hostile options and inputs, and faults during an encode, on the real program.
      lorv_unit_test(hostile_e2e_test
        SOURCES tests/e2e/subprocess.cpp tests/e2e/clips.cpp tests/e2e/hostile_input_test.cpp
                tests/e2e/encode_faults_test.cpp
        DEPS lorv_frontend)
      add_dependencies(hostile_e2e_test lorv_cli)
    endif()
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL lorv_frontend_programs)
