// A macroblock context over small frames for the macroblock encode tests, and a decoder's view of its reconstruction.
#pragma once
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/quant_tables.h"
#include "dsp/dct.h"
#include "dsp/mc.h"
#include "dsp/pixel.h"
#include "dsp/predict.h"
#include "dsp/quant.h"
#include "encoder/analyse/metrics.h"
#include "dsp/scan.h"
#include "encoder/recon/macroblock.h"

namespace mbtest {

// Deterministic samples.
struct Rng {
  uint32_t s;
  explicit Rng(uint32_t seed) : s(seed * 2654435761u + 1) {}
  uint32_t next() {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  }
  // lo..hi inclusive
  int range(int lo, int hi) { return lo + (int)(next() % (uint32_t)(hi - lo + 1)); }
};

inline uint8_t clip_pixel(int v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); }

// A picture plane with a replicated border (for references).
struct Plane {
  std::vector<uint8_t> store;
  uint8_t *pix = nullptr;
  int stride = 0, width = 0, height = 0, pad = 0;
  void init(int w, int h, int border) {
    width = w, height = h, pad = border;
    stride = w + 2 * border;
    store.assign((size_t)stride * (h + 2 * border), 0);
    pix = store.data() + border * stride + border;
  }
  uint8_t &at(int x, int y) { return pix[y * stride + x]; }
  // Replicates the edge samples into the border; `pair` 2 for interleaved
  // U,V.
  void expand(int pair = 1) {
    for (int y = 0; y < height; y++) {
      uint8_t *row = pix + y * stride;
      for (int x = -pad; x < 0; x++) row[x] = row[((x % pair) + pair) % pair];
      for (int x = 0; x < pad; x++) row[width + x] = row[width - pair + x % pair];
    }
    for (int y = -pad; y < 0; y++) memcpy(pix + y * stride - pad, pix - pad, (size_t)stride);
    for (int y = height; y < height + pad; y++)
      memcpy(pix + y * stride - pad, pix + (height - 1) * stride - pad, (size_t)stride);
  }
};

// The macroblock context over a frame of 3x3 macroblocks, its tables, and
// frame planes for the source, the reconstruction and two references.
class Mb {
 public:
  explicit Mb(int chroma_format, int lossless = 0, int cabac = 0, int width = 48, int height = 48);
  ~Mb();
  Mb(const Mb &) = delete;
  Mb &operator=(const Mb &) = delete;

  // Loads macroblock (x, y) of a slice starting at macroblock 0 at `qp`
  // (also the previous macroblock's QP), with the decimation setting of
  // the slice type and `dct_decimate`.
  void start(int x, int y, int slice_type, int qp, int dct_decimate = 1);

  // The rows of a chroma plane of the macroblock (outside 4:4:4).
  int chroma_rows() const { return 16 >> mb.chroma_v_shift; }

  // Fills the neighbour samples of fdec (row above with top-left and four
  // top-right samples, column to the left) of every plane.
  void fill_neighbours(Rng &rng, int lo, int hi);
  // Fills fenc of every plane.
  void fill_source(Rng &rng, int lo, int hi);
  // Fills reference `r` of list `list` (whole planes) and expands borders.
  void fill_reference(int list, int r, Rng &rng, int lo, int hi);
  void flat_reference(int list, int r, int luma, int cb, int cr);

  // Source = the reference's co-located macroblock (every plane).
  void source_from_reference(int list, int r);

  // Sample (x, y) of component c (0 luma, 1 U, 2 V) of reference `r` in
  // picture coordinates of that component, clamped to the picture as a
  // decoder clamps (clause 8.4.2.2).
  uint8_t ref_sample(int list, int r, int c, int x, int y);

  lorv_param_t param;
  dct_function_t dct;
  quant_function_t quant;
  scan_function_t scan_progressive, scan_interlaced;
  intra_predict_table_t predict;
  pixel_metric_table_t pixel;
  metric_choice_t metric;
  mc_function_t mc;
  mb_functions_t funcs;
  quant_tables_t *tables = nullptr;
  uint8_t chroma_qp[LORV_QP_MAX + 1];
  mb_t mb;
  int chroma_format;

  Plane fenc[3], fdec[3];
  Plane ref[2][2][3];  // [list][index][plane]

  // Noise-reduction state (offsets zero: denoising changes nothing).
  uint32_t nr_sum[NR_CATEGORY_COUNT][64];
  uint32_t nr_count[NR_CATEGORY_COUNT];
  uint16_t nr_offset[NR_CATEGORY_COUNT][64];
};

// A decoder's copy of the reconstruction buffer: the same layout as fdec.
struct DecoderView {
  uint8_t buf[sizeof(((mb_t *)nullptr)->fdec_buf)];
  const mb_t *mb;
  explicit DecoderView(const mb_t *m) : mb(m) { memcpy(buf, m->fdec_buf, sizeof(buf)); }
  uint8_t *plane(int p) { return buf + (mb->fdec[p] - mb->fdec_buf); }
};

// Decodes the current macroblock from its coded levels, prediction modes and
// the given prediction source, as clause 8.3 / 8.5 decode it, into `dec`
// (whose neighbour samples are those fdec had before encoding). For inter
// macroblocks the prediction is the reference co-located block (vector 0)
// of list-0 reference 0.
void decode_macroblock(Mb &f, DecoderView &dec);

// The coded-block pattern, non-zero counts and DC flags agree with the
// coefficient arrays (the chroma pattern and chroma DC flags too unless
// `chroma_pattern` is false). Returns an empty string or a description of the first
// disagreement.
std::string check_coded_flags(const mb_t *mb, bool chroma_pattern = true);

// Whether plane p of the decoder's view equals the encoder's reconstruction.
bool same_plane(const mb_t *mb, DecoderView &dec, int p, int width, int height);

}  // namespace mbtest
