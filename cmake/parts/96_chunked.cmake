# Chunked encoding with tools/lorv-chunked on GNU parallel: joined streams
# through the decoder check, retries and failing chunks, and the ssh path
# against a throwaway sshd on 127.0.0.1 (skipped where sshd cannot run). The
# tool is Python around the lorv program, so the sanitizer build, whose lorv
# is many times slower, leaves these to the normal build.
if(LORV_TESTS AND NOT LORV_SANITIZE)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  foreach(group streams faults remote)
    add_test(NAME chunked_${group}
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/chunked/chunked_test.py ${group}
                     --lorv $<TARGET_FILE:lorv_cli>
             WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    set_tests_properties(chunked_${group} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
  endforeach()
  set_tests_properties(chunked_streams chunked_remote PROPERTIES RESOURCE_LOCK chromium)
endif()
