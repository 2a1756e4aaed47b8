// Test fixture of the lookahead tests: input frames with half-resolution planes from synthetic pictures or a real clip, and the tables of the estimation.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/lorv.h"
#include "core/frame.h"
#include "dsp/mc.h"
#include "dsp/pixel.h"
#include "dsp/predict.h"
#include "encoder/analyse/costs.h"
#include "encoder/analyse/metrics.h"
#include "encoder/lookahead/cost.h"

// One 4:2:0 picture, planes without padding.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> y, u, v;
  Picture() = default;
  Picture(int w, int h) : width(w), height(h), y((size_t)w * h), u((size_t)w * h / 4), v((size_t)w * h / 4) {}
};

// The frames of a 4:2:0 YUV4MPEG2 file ("tests/data/..."), or none.
std::vector<Picture> read_y4m(const std::string &path, int max_frames);
// A picture of smooth random texture (deterministic per seed) with a
// per-sample grain of `grain` levels (a power of 2) moving with it, luma
// around `mean`, shifted right by dx and down by dy samples.
Picture texture(int w, int h, unsigned seed, int dx = 0, int dy = 0, int mean = 128, int grain = 8);
// p with every sample mapped by f (luma), g (chroma).
Picture map(const Picture &p, const std::function<int(int)> &f, const std::function<int(int)> &g = nullptr);

struct FrameDeleter {
  void operator()(lorv_frame_t *f) const { frame_delete(f); }
};
using FramePtr = std::unique_ptr<lorv_frame_t, FrameDeleter>;

// Tables and settings shared by the estimation of one test.
struct Estimation {
  lorv_param_t param;
  pixel_metric_table_t pixf;
  metric_choice_t metric;
  mc_function_t mc;
  intra_predict_table_t predict;
  analyse_costs_t *costs = nullptr;
  lowres_search_t search;
  bool open = false;
  int mb_width = 0, mb_height = 0;

  Estimation();
  ~Estimation();
  // Opens the search context for pictures of w x h with the current param.
  void open_for(int w, int h, int threads = 1);
  // The allocation settings of the frames below.
  frame_config_t config() const;
  // An input frame holding the picture, with its half-resolution planes
  // and statistics, numbered `number`.
  FramePtr frame(const Picture &p, int number);
};
