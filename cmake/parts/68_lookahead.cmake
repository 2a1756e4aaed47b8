# Lookahead: the frame-type decision (the fixed pattern for now).
lorv_component(lorv_lookahead ENCODER
  SOURCES encoder/lookahead/slicetype_fixed.cpp
  DEPS lorv_api lorv_base)
