# Pixel metrics and intra predictors: portable forms and their function tables.
lorv_component(lorv_dsp_pixel ENCODER
  SOURCES dsp/pixel.cpp dsp/predict.cpp dsp/predict8x8.cpp)

lorv_unit_test(dsp_pixel_test
  SOURCES tests/unit/dsp/pixel_test.cpp tests/unit/dsp/predict_test.cpp
  DEPS lorv_dsp_pixel)
