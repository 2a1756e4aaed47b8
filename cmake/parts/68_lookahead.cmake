# Lookahead: half-resolution planes, frame cost estimation, frame-type decision (adaptive, and the
# fixed pattern's GOP rules it builds on), weighted-prediction analysis, the queues and the thread.
lorv_component(lorv_lookahead ENCODER
  SOURCES encoder/lookahead/lowres.cpp encoder/lookahead/cost.cpp encoder/lookahead/weights.cpp
          encoder/lookahead/slicetype.cpp encoder/lookahead/lookahead.cpp
          encoder/lookahead/slicetype_fixed.cpp
  DEPS lorv_me lorv_analyse lorv_frame lorv_threads lorv_dsp_pixel lorv_dsp_mc lorv_api lorv_base)

lorv_unit_test(lookahead_test
  SOURCES tests/unit/lookahead/fixture.cpp tests/unit/lookahead/cost_test.cpp
          tests/unit/lookahead/slicetype_test.cpp tests/unit/lookahead/weights_test.cpp
          tests/unit/lookahead/queue_test.cpp
  DEPS lorv_lookahead lorv_frame lorv_analyse lorv_dsp_pixel lorv_dsp_mc lorv_api lorv_base)
