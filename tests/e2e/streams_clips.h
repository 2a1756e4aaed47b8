// Synthetic YUV4MPEG2 clips for the stream tests: moving texture, gradients, noise, a scene cut, a fast pan.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

// step: black left column of macroblocks, white elsewhere (huge DC residuals
// at low QP); checker: a one-sample checker (large equal levels in every
// block, many bins for few bytes). Interlaced: woven: the fields of each
// frame from two different scenes moving in opposite directions; combing:
// an edge moving right, captured by each field at its own instant (the comb
// of interlaced video), over a still texture; patchwork: the stored camera
// clip half woven (weave_halves), for real-clip cases only; speckled: the
// same with noise pairs (speckle_pairs).
enum class clip_kind { texture, gradient, noise, scenecut, pan, step, checker, woven, combing, patchwork, speckled };

struct clip_t {
  int width = 0, height = 0;
  int chroma_format = 1;  // 1 4:2:0, 2 4:2:2, 3 4:4:4
  // Planar frames, Y then U then V, in display order.
  std::vector<std::vector<uint8_t>> frames;

  int chroma_width() const { return chroma_format == 3 ? width : (width + 1) / 2; }
  int chroma_height() const { return chroma_format == 1 ? (height + 1) / 2 : height; }
  size_t frame_bytes() const { return (size_t)width * height + 2 * (size_t)chroma_width() * chroma_height(); }
};

// A clip of the kind, fixed by its arguments (the noise is seeded).
clip_t make_clip(clip_kind kind, int width, int height, int frames, int chroma_format);

// The clip as a YUV4MPEG2 file.
std::string clip_y4m(const clip_t &clip);

// Frames of a YUV4MPEG2 file (4:2:0 only, as the stored real clip).
clip_t read_y4m_420(const std::string &path, int max_frames);

// A 4:2:0 clip with its chroma repeated up to chroma_format (2 or 3).
clip_t upsample_chroma(const clip_t &clip, int chroma_format);

// Frames woven from the fields of consecutive frames: frame k has the top
// field of frame 2k and the bottom field of frame 2k + 1 (4:2:0).
clip_t weave_fields(const clip_t &clip);

// Frames half woven (4:2:0): frame k is frame k with the bottom field of
// frame k + 1 in its left half (even k) or its right half (odd k), so that
// pairs change between interlaced and progressive from frame to frame.
clip_t weave_halves(const clip_t &clip);

// A sixth of the 16 x 32 luma blocks of each frame (macroblock pairs)
// replaced by noise, different in every frame: intra macroblocks among
// inter ones, pairs of either kind.
clip_t speckle_pairs(const clip_t &clip);
