# Input readers (raw, YUV4MPEG2) and the video filter chain of the command-line program.
lorv_component(lorv_input
  SOURCES input/input.cpp input/raw.cpp input/y4m.cpp
  DEPS lorv_base)
lorv_component(lorv_filters
  SOURCES filters/filters.cpp filters/source.cpp filters/resize.cpp filters/crop.cpp
          filters/select_every.cpp filters/cache.cpp filters/fix_vfr_pts.cpp filters/depth.cpp
  DEPS lorv_input lorv_base)

lorv_unit_test(input_test
  SOURCES tests/unit/input/input_test.cpp tests/unit/input/raw_test.cpp tests/unit/input/y4m_test.cpp
  DEPS lorv_input)
lorv_unit_test(filters_test
  SOURCES tests/unit/filters/fake_input.cpp tests/unit/filters/options_test.cpp tests/unit/filters/chain_test.cpp
          tests/unit/filters/filters_test.cpp
  DEPS lorv_filters lorv_input)
