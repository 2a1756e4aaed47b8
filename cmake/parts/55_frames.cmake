# Frame records and spare lists; the decoded picture buffer, reference lists and slice header.
lorv_component(lorv_frame ENCODER
  SOURCES core/frame.cpp
  DEPS lorv_dsp_mc lorv_base lorv_api)
lorv_component(lorv_reference ENCODER
  SOURCES encoder/reference.cpp
  DEPS lorv_frame lorv_bitstream lorv_api)

# The sequence test takes its parameter sets from the encoder's own derivation.
lorv_unit_test(frames_test
  SOURCES tests/unit/frames/frame_test.cpp tests/unit/frames/picture_copy_test.cpp
          tests/unit/frames/reference_test.cpp tests/unit/frames/slice_header_test.cpp
          tests/unit/frames/dpb_sequence_test.cpp
  DEPS lorv_reference lorv_frame lorv_encoder)
