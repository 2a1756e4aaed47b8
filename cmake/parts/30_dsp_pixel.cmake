# Pixel metrics and intra predictors: portable forms and their function tables.
set(pixel_x86)
lorv_x86_family(pixel_x86 pixel sse2 avx2)
lorv_x86_family(pixel_x86 predict sse2)
lorv_component(lorv_dsp_pixel ENCODER
  SOURCES dsp/pixel.cpp dsp/predict.cpp dsp/predict8x8.cpp ${pixel_x86})

lorv_unit_test(dsp_pixel_test
  SOURCES tests/unit/dsp/pixel_test.cpp tests/unit/dsp/predict_test.cpp
  DEPS lorv_dsp_pixel)
