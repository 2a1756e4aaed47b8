# Public interface helpers: parameter defaults, presets, named options, options string.
lorv_component(lorv_api ENCODER
  SOURCES api/param_default.cpp api/presets.cpp api/param_parse.cpp api/param_string.cpp
  DEPS lorv_base lorv_cpu)

lorv_unit_test(api_test
  SOURCES tests/unit/api/header_c.c tests/unit/api/header_test.cpp tests/unit/api/param_default_test.cpp
          tests/unit/api/presets_test.cpp tests/unit/api/param_parse_test.cpp
          tests/unit/api/param_string_test.cpp tests/unit/api/alloc_fail_test.cpp
  DEPS lorv_api)
