# CABAC: the arithmetic coder, its context and cost tables.
lorv_component(lorv_cabac ENCODER
  SOURCES encoder/entropy/cabac.cpp encoder/entropy/cabac_tables.cpp encoder/entropy/cabac_residual.cpp
  DEPS lorv_base)

lorv_unit_test(cabac_test
  SOURCES tests/unit/cabac/coder_test.cpp tests/unit/cabac/size_test.cpp
  DEPS lorv_entropy lorv_cabac)
