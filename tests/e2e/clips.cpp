// Tiny input files for the end-to-end tests.
#include "tests/e2e/clips.h"

std::string y4m_clip(int width, int height, int frames, const std::string &tags,
                     int bytes_per_frame) {
  std::string s = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " " +
                  tags + "\n";
  size_t frame = bytes_per_frame >= 0 ? (size_t)bytes_per_frame : (size_t)width * height * 3 / 2;
  for (int i = 0; i < frames; i++) {
    s += "FRAME\n";
    s.append(frame, (char)(16 + i % 200));
  }
  return s;
}

std::string raw_clip(size_t bytes_per_frame, int frames) {
  std::string s;
  for (int i = 0; i < frames; i++) s.append(bytes_per_frame, (char)(16 + i % 200));
  return s;
}
