// Input clips of the end-to-end tests: constant frames, raw data, moving bands with fades, flat/noise/gradient mixes, textured frames.
#include "tests/e2e/clips.h"

#include <stdint.h>

// Builds test video in memory as byte strings. The YUV4MPEG2 makers write a text header and a
// FRAME line before each picture, while the raw makers return bare samples, so a reader must learn
// the size elsewhere. The functions share no state, and equal arguments give equal bytes as long
// as the callbacks passed in are repeatable.
std::string y4m_clip(int width, int height, int frames, const std::string &tags,
                     int bytes_per_frame) {
  std::string s = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " " +
                  tags + "\n";
  size_t frame = bytes_per_frame >= 0 ? (size_t)bytes_per_frame : (size_t)width * height * 3 / 2;
  for (int i = 0; i < frames; i++) {
    s += "FRAME\n";
    // The value runs from 16 to 215, then repeats: frame 200 looks like frame 0.
    s.append(frame, (char)(16 + i % 200));
  }
  return s;
}

std::string raw_clip(size_t bytes_per_frame, int frames) {
  std::string s;
  for (int i = 0; i < frames; i++) s.append(bytes_per_frame, (char)(16 + i % 200));
  return s;
}

std::string moving_raw(const moving_clip_t &c) {
  // Noise is hashed from content coordinates, not drawn in sequence, so it travels with the bands
  // and motion search can match it. Results span base to base + 94.
  auto sample = [&c](int x, int y) {
    unsigned v = (unsigned)(x * 73856093u) ^ (unsigned)(y * 19349663u);
    v ^= v >> 13;
    v *= 0x5bd1e995u;
    v ^= v >> 15;
    return (int)(c.base + ((x * 5 + y * 3) % 64) + (v & 31));
  };
  auto clamp8 = [](int v) { return (char)(v < 0 ? 0 : v > 255 ? 255 : v); };
  std::string s;
  // Odd sizes round up: width 5 with sub_x 2 gives 3 chroma columns.
  const int cw = (c.width + c.sub_x - 1) / c.sub_x, ch = (c.height + c.sub_y - 1) / c.sub_y;
  for (int n = 0; n < c.frames; n++) {
    const double g = c.gain ? c.gain(n) : 1.0;
    const int l = c.lift ? c.lift(n) : 0;
    for (int y = 0; y < c.height; y++)
      for (int x = 0; x < c.width; x++) s += clamp8((int)(sample(x + c.step * n, y) * g + 0.5) + l);
    for (int p = 0; p < 2; p++)
      for (int y = 0; y < ch; y++)
        for (int x = 0; x < cw; x++) {
          const int luma = sample(c.sub_x * x + c.step * n, c.sub_y * y);
          if (c.chroma_about_grey) {
            // With base 96, luma / 4 - 36 spans -12 to 11, so a gain of 0 leaves grey.
            const int v = 128 + (int)((luma / 4 - 36) * g);
            s += (char)(p ? 255 - v : v);
          } else {
            const int v = luma / 2;
            s += (char)(p ? 255 - v : v + 40);
          }
        }
  }
  return s;
}

std::string kinds_y4m(int width, int height, int frames, int (*kind)(int)) {
  std::string s = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F24:1 Ip A1:1 C420jpeg\n";
  uint32_t seed = 12345;
  for (int f = 0; f < frames; f++) {
    s += "FRAME\n";
    const int k = kind(f);
    for (int i = 0; i < width * height * 3 / 2; i++) {
      seed = seed * 1664525u + 1013904223u;
      // Chroma bytes continue the index past the luma, so y wraps back to the top rows.
      const int x = i % width, y = (i / width) % height;
      const int v = k == 0 ? 128 : k == 1 ? (int)(seed >> 24) : (x * 2 + y + f * 7) & 255;
      s += (char)v;
    }
  }
  return s;
}

std::string textured_y4m(int width, int height, int frames) {
  std::string s = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F25:1 C420jpeg\n";
  for (int f = 0; f < frames; f++) {
    s += "FRAME\n";
    for (int y = 0; y < height; y++)
      for (int x = 0; x < width; x++) s += (char)((x * 7 + y * 3 + f * 11 + (x * y) % 13) & 255);
    s.append((size_t)width * height / 2, (char)(128 + f));
  }
  return s;
}
