# The encoder as libraries for other programs (liblorv.so with a versioned
# soname, liblorv.a), the public header, pkg-config and CMake package files,
# and the rules of `cmake --install`.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The soname follows the interface build number of api/lorv.h.
file(STRINGS ${CMAKE_SOURCE_DIR}/api/lorv.h lorv_build_line REGEX "^#define LORV_BUILD [0-9]+")
string(REGEX REPLACE "^#define LORV_BUILD ([0-9]+).*" "\\1" LORV_API_VERSION "${lorv_build_line}")
file(STRINGS ${CMAKE_SOURCE_DIR}/frontend/help.cpp lorv_version_line REGEX "^#define LORV_VERSION ")
string(REGEX REPLACE "^#define LORV_VERSION \"([0-9.]+)\".*" "\\1" LORV_VERSION "${lorv_version_line}")

get_property(lorv_components GLOBAL PROPERTY LORV_ENCODER_COMPONENTS)
set(lorv_objects)
foreach(c ${lorv_components})
  list(APPEND lorv_objects $<TARGET_OBJECTS:${c}>)
endforeach()
find_package(Threads REQUIRED)

# Shared: hidden visibility in every component leaves the LORV_API calls as the
# only exported symbols.
add_library(lorv_shared SHARED ${lorv_objects})
set_target_properties(lorv_shared PROPERTIES OUTPUT_NAME lorv EXPORT_NAME lorv LINKER_LANGUAGE CXX
                      VERSION ${LORV_API_VERSION} SOVERSION ${LORV_API_VERSION})
target_link_libraries(lorv_shared PRIVATE Threads::Threads ${CMAKE_DL_LIBS} m)
# The version script also keeps back the template statics of the C++ library
# (std::to_chars' digit table, say), which are exported as unique symbols
# whatever the visibility.
target_link_options(lorv_shared PRIVATE -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/liblorv.map)
set_property(TARGET lorv_shared APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/liblorv.map)
if(NOT LORV_SANITIZE AND NOT LORV_TSAN)  # a sanitizer's runtime comes with the program
  target_link_options(lorv_shared PRIVATE -Wl,--no-undefined)
endif()

add_library(lorv_static STATIC ${lorv_objects})
set_target_properties(lorv_static PROPERTIES OUTPUT_NAME lorv EXPORT_NAME lorv_static LINKER_LANGUAGE CXX)
# A C program linking the archive needs the C++ runtime the encoder uses.
target_link_libraries(lorv_static INTERFACE Threads::Threads ${CMAKE_DL_LIBS} m stdc++)

foreach(t lorv_shared lorv_static)
  target_include_directories(${t} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()

# The installed program finds the library next to it, in ../lib.
file(RELATIVE_PATH lorv_rpath ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(lorv_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${lorv_rpath}")

install(TARGETS lorv_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS lorv_shared lorv_static EXPORT lorvTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/api/lorv.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

configure_file(${CMAKE_SOURCE_DIR}/cmake/lorv.pc.in ${CMAKE_BINARY_DIR}/lorv.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/lorv.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(lorv_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/lorv)
install(EXPORT lorvTargets NAMESPACE lorv:: DESTINATION ${lorv_cmake_dir})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/lorvConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/lorvConfig.cmake INSTALL_DESTINATION ${lorv_cmake_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/lorvConfigVersion.cmake VERSION ${LORV_VERSION}
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/lorvConfig.cmake ${CMAKE_BINARY_DIR}/lorvConfigVersion.cmake
        DESTINATION ${lorv_cmake_dir})

# Install test: the example and a small CMake project built against an
# installed copy, the exported symbols, the program's link. A sanitizer build
# makes libraries that only sanitized programs can load, so it is left out there.
if(LORV_TESTS AND NOT LORV_SANITIZE AND NOT LORV_TSAN)
  add_test(NAME install_and_link
           COMMAND ${CMAKE_SOURCE_DIR}/tests/install/install_test.sh ${CMAKE_BINARY_DIR} ${LORV_API_VERSION}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(install_and_link PROPERTIES RESOURCE_LOCK chromium TIMEOUT 300
                       ENVIRONMENT "LORV_NODE=${LORV_NODE}")
endif()
