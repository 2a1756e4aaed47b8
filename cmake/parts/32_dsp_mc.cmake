# Motion compensation, reference-plane preparation and the deblocking filter:
# portable forms and their function tables.
set(mc_x86)
lorv_x86_family(mc_x86 mc sse2 avx2)
lorv_x86_family(mc_x86 deblock sse2)
lorv_component(lorv_dsp_mc ENCODER
  SOURCES dsp/mc.cpp dsp/deblock.cpp ${mc_x86}
  DEPS lorv_base)

lorv_unit_test(dsp_mc_test
  SOURCES tests/unit/dsp/mc_test.cpp tests/unit/dsp/deblock_test.cpp
  DEPS lorv_dsp_mc)
