# Threading primitives: mutexes, condition variables, threads, synchronised lists, the job pool and progress counters.
lorv_component(lorv_threads ENCODER
  SOURCES encoder/threads/threads.cpp
  DEPS lorv_base pthread)

lorv_unit_test(threads_test
  SOURCES tests/unit/threads/threads_test.cpp
  DEPS lorv_threads)
