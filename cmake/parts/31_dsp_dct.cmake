# Transforms, scans, quantisation primitives and the quantiser tables.
set(dct_x86)
lorv_x86_family(dct_x86 dct sse2 avx2)
lorv_x86_family(dct_x86 quant sse2 avx2)
lorv_x86_family(dct_x86 scan ssse3)
lorv_component(lorv_dsp_dct ENCODER
  SOURCES dsp/dct.cpp dsp/scan.cpp dsp/quant.cpp core/quant_tables.cpp ${dct_x86}
  DEPS lorv_base)

lorv_unit_test(dsp_dct_test
  SOURCES tests/unit/dsp/dct_test.cpp tests/unit/dsp/quant_test.cpp
  DEPS lorv_dsp_dct)
