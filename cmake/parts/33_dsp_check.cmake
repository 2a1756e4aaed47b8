# The checking mode: with LORV_DSP_CHECK on, an encoder opened with the
# environment variable LORV_CHECK_DSP=1 runs the portable form beside every
# vector form it calls and aborts on a difference (test.sh builds it into
# the sanitizer build and runs a few stream cases with it).
option(LORV_DSP_CHECK "Build the checking mode of the DSP tables (LORV_CHECK_DSP=1 turns it on)" OFF)
lorv_component(lorv_dsp_check ENCODER
  SOURCES core/dsp_check.cpp
  DEPS lorv_dsp_pixel lorv_dsp_mc lorv_dsp_dct lorv_bitstream)
if(LORV_DSP_CHECK)
  target_compile_definitions(lorv_dsp_check PRIVATE LORV_DSP_CHECK)
endif()
