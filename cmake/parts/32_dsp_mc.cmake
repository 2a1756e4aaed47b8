# Motion compensation, reference-plane preparation and the deblocking filter:
# portable forms and their function tables.
lorv_component(lorv_dsp_mc ENCODER
  SOURCES dsp/mc.cpp dsp/deblock.cpp
  DEPS lorv_base)

lorv_unit_test(dsp_mc_test
  SOURCES tests/unit/dsp/mc_test.cpp tests/unit/dsp/deblock_test.cpp
  DEPS lorv_dsp_mc)
