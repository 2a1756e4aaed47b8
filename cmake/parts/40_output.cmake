# Output writers: raw Annex B, Matroska and FLV, and their tests.
lorv_component(lorv_output
  SOURCES output/output_file.cpp output/raw.cpp output/avcc.cpp
          output/matroska_ebml.cpp output/matroska.cpp
          output/flv_bytestream.cpp output/flv.cpp
  DEPS lorv_base)

lorv_unit_test(output_test
  SOURCES tests/tools/mkv_reader.cpp tests/tools/flv_reader.cpp
          tests/unit/output/output_fixture.cpp tests/unit/output/raw_test.cpp
          tests/unit/output/mkv_test.cpp tests/unit/output/flv_test.cpp
          tests/unit/output/write_failure_test.cpp
  DEPS lorv_output)
