# Reconstruction: the macroblock context and its neighbour cache, the macroblock encode (residual
# transform, quantisation and reconstruction of decided macroblocks, the skip probes, macroblock
# motion compensation) and the lambda tables it shares with mode decision.
lorv_component(lorv_recon ENCODER
  SOURCES encoder/recon/macroblock.cpp encoder/recon/lambda.cpp
          encoder/recon/macroblock_encode.cpp encoder/recon/macroblock_encode_intra.cpp
          encoder/recon/macroblock_encode_inter.cpp encoder/recon/macroblock_encode_chroma.cpp
          encoder/recon/macroblock_encode_mc.cpp encoder/recon/trellis.cpp encoder/recon/trellis_cabac.cpp
  DEPS lorv_cabac lorv_dsp_dct lorv_dsp_pixel lorv_dsp_mc lorv_base)

lorv_unit_test(mbenc_test
  SOURCES tests/unit/mbenc/mbenc_test.cpp tests/unit/mbenc/fixture.cpp tests/unit/mbenc/reference_decoder.cpp
  DEPS lorv_recon lorv_analyse lorv_api)
