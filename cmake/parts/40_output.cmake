# Output writers: raw Annex B, Matroska, FLV and MP4, and their tests.
lorv_component(lorv_output
  SOURCES output/output_file.cpp output/raw.cpp output/avcc.cpp
          output/matroska_ebml.cpp output/matroska.cpp
          output/flv_bytestream.cpp output/flv.cpp
          output/mp4_box.cpp output/mp4_moov.cpp output/mp4.cpp
  DEPS lorv_base)

lorv_unit_test(output_test
  SOURCES tests/tools/mkv_reader.cpp tests/tools/flv_reader.cpp tests/tools/mp4_reader.cpp
          tests/unit/output/output_fixture.cpp tests/unit/output/raw_test.cpp
          tests/unit/output/mkv_test.cpp tests/unit/output/flv_test.cpp tests/unit/output/mp4_test.cpp
          tests/unit/output/write_failure_test.cpp
  DEPS lorv_output)
