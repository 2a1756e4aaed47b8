# Processor capability detection (the platform layer is in the base).
lorv_component(lorv_cpu ENCODER SOURCES dsp/cpu.cpp dsp/x86/cpu_x86.cpp)

lorv_unit_test(cpu_test
  SOURCES tests/unit/cpu/cpu_test.cpp tests/unit/cpu/osdep_test.cpp
  DEPS lorv_cpu lorv_base)
