# Entropy coding: the CAVLC code tables, residual blocks and macroblock layer, the CABAC macroblock layer.
lorv_component(lorv_entropy ENCODER
  SOURCES encoder/entropy/entropy.cpp encoder/entropy/syntax.cpp encoder/entropy/cavlc.cpp encoder/entropy/cavlc_tables.cpp
          encoder/entropy/cabac_mb.cpp
  DEPS lorv_cabac lorv_recon lorv_bitstream lorv_base)

lorv_unit_test(cavlc_test
  SOURCES tests/unit/cavlc/tables_test.cpp tests/unit/cavlc/residual_test.cpp tests/unit/cavlc/macroblock_test.cpp
  DEPS lorv_entropy lorv_recon lorv_dsp_dct)
