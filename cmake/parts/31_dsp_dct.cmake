# Transforms, scans, quantisation primitives and the quantiser tables.
lorv_component(lorv_dsp_dct ENCODER
  SOURCES dsp/dct.cpp dsp/scan.cpp dsp/quant.cpp core/quant_tables.cpp
  DEPS lorv_base)

lorv_unit_test(dsp_dct_test
  SOURCES tests/unit/dsp/dct_test.cpp tests/unit/dsp/quant_test.cpp
  DEPS lorv_dsp_dct)
