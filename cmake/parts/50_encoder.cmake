# Bit writer and NAL framing; the syntax writers: parameter sets, SEI and the slice header.
set(nal_x86)
lorv_x86_family(nal_x86 nal sse2)
lorv_component(lorv_bitstream ENCODER
  SOURCES core/bitstream.cpp core/nal.cpp ${nal_x86}
  DEPS lorv_api lorv_cpu lorv_base)

lorv_unit_test(bitstream_test
  SOURCES tests/unit/bitstream/bitstream_test.cpp tests/unit/bitstream/nal_test.cpp
  DEPS lorv_bitstream)

lorv_component(lorv_syntax ENCODER
  SOURCES encoder/syntax/parameter_sets.cpp encoder/syntax/sei.cpp encoder/syntax/slice_header.cpp
          encoder/syntax/cqm_file.cpp
  DEPS lorv_bitstream lorv_api lorv_base)
