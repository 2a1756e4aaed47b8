# Helpers shared by the component fragments in cmake/parts/.

# Warnings are errors only where asked (./test.sh and CI turn it on): a user's
# build with another compiler or build type must not fail on a new warning.
option(LORV_WERROR "Treat compiler warnings as errors" OFF)
set(LORV_WARNINGS -Wall -Wextra)
if(LORV_WERROR)
  list(APPEND LORV_WARNINGS -Werror)
endif()

# lorv_component(<name> [ENCODER] SOURCES <files...> [DEPS <targets...>] [FLAGS <opts...>])
# A static library for one component. ENCODER marks it as part of the
# encoder library (liblorv); the rest belongs to the command-line program.
function(lorv_component name)
  cmake_parse_arguments(C "ENCODER" "" "SOURCES;DEPS;FLAGS" ${ARGN})
  add_library(${name} STATIC ${C_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${LORV_WARNINGS} $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions> ${C_FLAGS})
  if(C_DEPS)
    target_link_libraries(${name} PUBLIC ${C_DEPS})
  endif()
  if(C_ENCODER)
    # The encoder's loops gain from -O3 (unrolling, unswitching, vectorised
    # copies): about a tenth of a fast preset's time. Debug builds stay as
    # they are.
    target_compile_options(${name} PRIVATE $<$<OR:$<CONFIG:Release>,$<CONFIG:RelWithDebInfo>>:-O3>)
    # Its objects also make up the shared library, which exports the public
    # calls of api/lorv.h only.
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden
                          CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    set_property(GLOBAL APPEND PROPERTY LORV_ENCODER_COMPONENTS ${name})
  else()
    set_property(GLOBAL APPEND PROPERTY LORV_CLI_COMPONENTS ${name})
  endif()
endfunction()

# lorv_isa_sources(<files...> FLAGS <opts...>): per-file target flags for
# vector forms (dsp/x86/*_<isa>.cpp).
function(lorv_isa_sources)
  cmake_parse_arguments(I "" "" "FILES;FLAGS" ${ARGN})
  set_source_files_properties(${I_FILES} PROPERTIES COMPILE_OPTIONS "${I_FLAGS}")
endfunction()

# Vector forms are built for x86 only; elsewhere every table keeps its
# portable forms.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  set(LORV_X86 ON)
else()
  set(LORV_X86 OFF)
endif()

# lorv_x86_family(<out var> <family> <isa...>): the vector-form files
# dsp/x86/<family>_<isa>.cpp of a family, each with its target flags
# (-msse2 changes nothing on x86-64, whose baseline it is, but 32-bit x86
# needs it), appended to <out var>.
set(LORV_ISA_FLAGS_sse2 -msse2)
set(LORV_ISA_FLAGS_ssse3 -mssse3)
set(LORV_ISA_FLAGS_sse4 -msse4.1)
set(LORV_ISA_FLAGS_avx2 -mavx2)
function(lorv_x86_family out family)
  if(NOT LORV_X86)
    return()
  endif()
  set(files ${${out}})
  foreach(isa ${ARGN})
    set(f ${CMAKE_SOURCE_DIR}/dsp/x86/${family}_${isa}.cpp)
    list(APPEND files ${f})
    if(LORV_ISA_FLAGS_${isa})
      lorv_isa_sources(FILES ${f} FLAGS ${LORV_ISA_FLAGS_${isa}})
    endif()
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# lorv_unit_test(<name> SOURCES <files...> DEPS <targets...>)
# A GoogleTest program; its cases are registered with CTest one by one.
function(lorv_unit_test name)
  if(NOT LORV_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${LORV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main pthread)
  gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "LORV_BIN=$<TARGET_FILE_DIR:${name}>;LORV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# lorv_check_component_cycles(): fails the configuration when a component
# reaches itself through the DEPS of the components it depends on (a
# static-library cycle, which would make the link depend on library order).
function(lorv_reach_components target out)
  get_target_property(deps ${target} INTERFACE_LINK_LIBRARIES)
  set(found "")
  if(deps)
    foreach(d ${deps})
      if(TARGET ${d} AND d MATCHES "^lorv_")
        list(APPEND found ${d})
      endif()
    endforeach()
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(lorv_check_component_cycles)
  get_property(encoder GLOBAL PROPERTY LORV_ENCODER_COMPONENTS)
  get_property(cli GLOBAL PROPERTY LORV_CLI_COMPONENTS)
  foreach(start ${encoder} ${cli})
    lorv_reach_components(${start} queue)
    set(seen "")
    while(queue)
      list(POP_FRONT queue c)
      if(c STREQUAL start)
        message(FATAL_ERROR "component ${start} depends on itself (a static-library cycle)")
      endif()
      if(NOT c IN_LIST seen)
        list(APPEND seen ${c})
        lorv_reach_components(${c} more)
        list(APPEND queue ${more})
      endif()
    endwhile()
  endforeach()
endfunction()
