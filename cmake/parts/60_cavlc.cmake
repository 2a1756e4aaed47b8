# CAVLC writer: code tables, residual blocks and the macroblock layer.
lorv_component(lorv_cavlc ENCODER
  SOURCES encoder/cavlc.cpp encoder/cavlc_tables.cpp
  DEPS lorv_bitstream lorv_base)

lorv_unit_test(cavlc_test
  SOURCES tests/unit/cavlc/tables_test.cpp tests/unit/cavlc/residual_test.cpp tests/unit/cavlc/macroblock_test.cpp
  DEPS lorv_cavlc lorv_dsp_dct)
