# Macroblock encode: residual transform, quantisation and reconstruction of decided macroblocks,
# the skip probes and macroblock motion compensation. The lambda tables of mode decision
# (lorv_analyse, which calls back into this component) give the chroma thresholds.
lorv_component(lorv_mbenc ENCODER
  SOURCES encoder/macroblock_encode.cpp encoder/macroblock_encode_intra.cpp encoder/macroblock_encode_inter.cpp
          encoder/macroblock_encode_chroma.cpp encoder/macroblock_encode_mc.cpp
  DEPS lorv_macroblock lorv_analyse lorv_dsp_dct lorv_dsp_pixel lorv_dsp_mc lorv_base)

lorv_unit_test(mbenc_test
  SOURCES tests/unit/mbenc/mbenc_test.cpp tests/unit/mbenc/fixture.cpp tests/unit/mbenc/reference_decoder.cpp
  DEPS lorv_mbenc lorv_analyse lorv_macroblock lorv_dsp_dct lorv_dsp_pixel lorv_dsp_mc lorv_api lorv_base)
