// Input clips of the end-to-end tests: constant frames, raw data, moving bands with fades, flat/noise/gradient mixes, textured frames.
#pragma once
#include <string>

// A YUV4MPEG2 file of `frames` frames; every sample of frame i is 16 + i.
// Frames are sized for 4:2:0 unless bytes_per_frame is given.
std::string y4m_clip(int width, int height, int frames, const std::string &tags = "F25:1 Ip A1:1 C420jpeg",
                     int bytes_per_frame = -1);
// Raw planar data of the given size.
std::string raw_clip(size_t bytes_per_frame, int frames);

// Raw planar video of width x height, chroma subsampled by sub_x, sub_y:
// smooth bands with noise moving left by `step` samples a frame (a fast pan
// runs content out of the picture and in from the right). Luma is scaled by
// gain(frame) about black (a fade) and lifted by lift(frame); either may be
// null.
struct moving_clip_t {
  int width = 64, height = 48, frames = 12, step = 2;
  int sub_x = 2, sub_y = 2;
  int base = 96;  // the darkest sample of the bands
  double (*gain)(int) = nullptr;
  int (*lift)(int) = nullptr;
  // Chroma: false, half the luma sample offset into two opposite planes;
  // true, centred on grey and faded with the luma.
  bool chroma_about_grey = false;
};
std::string moving_raw(const moving_clip_t &clip);

// A YUV4MPEG2 file of `frames` 4:2:0 frames of width x height at 24 fps
// whose content picks kind(frame): 0 flat grey, 1 noise (seeded, the same
// every run), 2 a moving gradient.
std::string kinds_y4m(int width, int height, int frames, int (*kind)(int));

// A YUV4MPEG2 file whose frames all differ (a sliding pattern, grey chroma
// shifting with the frame), so that every frame codes to units of its own.
std::string textured_y4m(int width, int height, int frames);
