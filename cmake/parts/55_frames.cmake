# Frame records and spare lists; the tests of frames, the decoded picture buffer, reference lists
# and slice header (which live in the encoder and its syntax writers).
lorv_component(lorv_frame ENCODER
  SOURCES core/frame.cpp
  DEPS lorv_dsp_mc lorv_base lorv_api)

# The sequence test takes its parameter sets from the encoder's own derivation.
lorv_unit_test(frames_test
  SOURCES tests/unit/frames/frame_test.cpp tests/unit/frames/picture_copy_test.cpp
          tests/unit/frames/reference_test.cpp tests/unit/frames/slice_header_test.cpp
          tests/unit/frames/dpb_sequence_test.cpp
  DEPS lorv_encoder)
