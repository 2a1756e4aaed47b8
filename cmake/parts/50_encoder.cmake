# Bit writer and NAL framing; encoder open, validation, parameter sets and SEI.
set(nal_x86)
lorv_x86_family(nal_x86 nal sse2)
lorv_component(lorv_bitstream ENCODER
  SOURCES core/bitstream.cpp core/nal.cpp ${nal_x86}
  DEPS lorv_api lorv_cpu lorv_mem)

lorv_unit_test(bitstream_test
  SOURCES tests/unit/bitstream/bitstream_test.cpp tests/unit/bitstream/nal_test.cpp
  DEPS lorv_bitstream)

lorv_component(lorv_encoder ENCODER
  SOURCES encoder/encoder.cpp encoder/validate.cpp encoder/set.cpp encoder/sei.cpp
  DEPS lorv_bitstream lorv_api lorv_cpu lorv_osdep lorv_mem lorv_dsp_check)

lorv_unit_test(encoder_test
  SOURCES tests/unit/encoder/set_test.cpp tests/unit/encoder/sei_test.cpp tests/unit/encoder/validate_test.cpp
          tests/unit/encoder/encoder_api_test.cpp
  DEPS lorv_encoder)
