// Parameter validation and repair, level limits and the sample aspect ratio.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "base/intops.h"
#include "base/osdep.h"
#include "dsp/cpu.h"
#include "encoder/state.h"

// Checks the encoder parameters and repairs them in place, so that later stages can rely on their
// ranges and combinations. validate_parameters walks through the settings in dependency order,
// logging a warning for some repairs and returning -1 for what it cannot repair. To choose a level
// it builds the SPS and tries the rows of level_table through validate_levels, which can also
// report broken limits by itself. set_aspect_ratio reduces the sample aspect ratio and rebuilds
// the SPS when the ratio changes. All of them work on the param and sps of one encoder_sequence_t.
int lorv_processor_count_override = 0;

// H.264 Table A-1 (level 1b: bit rate 128, CPB 350). Columns as in
// level_limits_t.
const level_limits_t level_table[] = {
    {10, 1485, 99, 152064, 64, 175, 64, 64, 0, 2, 0, 0, 1},
    {9, 1485, 99, 152064, 128, 350, 64, 64, 0, 2, 0, 0, 1},
    {11, 3000, 396, 345600, 192, 500, 128, 64, 0, 2, 0, 0, 1},
    {12, 6000, 396, 912384, 384, 1000, 128, 64, 0, 2, 0, 0, 1},
    {13, 11880, 396, 912384, 768, 2000, 128, 64, 0, 2, 0, 0, 1},
    {20, 11880, 396, 912384, 2000, 2000, 128, 64, 0, 2, 0, 0, 1},
    {21, 19800, 792, 1824768, 4000, 4000, 256, 64, 0, 2, 0, 0, 0},
    {22, 20250, 1620, 3110400, 4000, 4000, 256, 64, 0, 2, 0, 0, 0},
    {30, 40500, 1620, 3110400, 10000, 10000, 256, 32, 22, 2, 0, 1, 0},
    {31, 108000, 3600, 6912000, 14000, 14000, 512, 16, 60, 4, 1, 1, 0},
    {32, 216000, 5120, 7864320, 20000, 20000, 512, 16, 60, 4, 1, 1, 0},
    {40, 245760, 8192, 12582912, 20000, 25000, 512, 16, 60, 4, 1, 1, 0},
    {41, 245760, 8192, 12582912, 50000, 62500, 512, 16, 24, 2, 1, 1, 0},
    {42, 522240, 8704, 13369344, 50000, 62500, 512, 16, 24, 2, 1, 1, 1},
    {50, 589824, 22080, 42393600, 135000, 135000, 512, 16, 24, 2, 1, 1, 1},
    {51, 983040, 36864, 70778880, 240000, 240000, 512, 16, 24, 2, 1, 1, 1},
    {52, 2073600, 36864, 70778880, 240000, 240000, 512, 16, 24, 2, 1, 1, 1},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

static int min_i(int a, int b) { return a < b ? a : b; }
static int max_i(int a, int b) { return a > b ? a : b; }

// The scan ends at the row whose level_idc is 0, so 0 and unknown levels both give null.
static const level_limits_t *level_row(int level_idc) {
  for (const level_limits_t *l = level_table; l->level_idc; l++)
    if ((int)l->level_idc == level_idc) return l;
  return nullptr;
}

// Euclid's algorithm; with b = 0 it returns a, so two zeros would give 0, which callers must not
// divide by.
static uint64_t gcd_u64(uint64_t a, uint64_t b) {
  while (b) {
    uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Tests each limit even after one has failed, so a verbose call logs the full set of violations.
// Returns 1 if any limit is broken or the level is unknown. The SPS must already match the
// parameters, because frame size, DPB size and profile are read from it.
int validate_levels(lorv_t *h, const encoder_sequence_t *seq, int verbose) {
  const lorv_param_t *p = &seq->param;
  const sps_t *sps = &seq->sps;
  const level_limits_t *l = level_row(p->level_idc);
  if (!l) return 1;
  int ret = 0;
  int64_t mbs = (int64_t)sps->mb_width * sps->mb_height;
  // 384 is the bytes of one 8-bit 4:2:0 macroblock, 256 luma and 128 chroma. For 1920x1080 with
  // 8160 macroblocks, four frames take 12533760 bytes and fit level 4.0 (12582912); five do not.
  int64_t dpb = (int64_t)sps->vui.max_dec_frame_buffering * mbs * 384;
  int profile = sps->profile_idc;
  // The factor counts quarters of the table's bit rate and CPB size. High profile gets 5/4: the
  // 14000 of level 3.1 becomes 5 * 14000 / 4 = 17500.
  int64_t factor = profile >= 122 ? 16 : profile == 110 ? 12 : profile == 100 ? 5 : 4;

#define LEVEL_WARN(...)                                  \
  do {                                                   \
    if (verbose) lorv_log(h, LORV_LOG_WARNING, __VA_ARGS__); \
    ret = 1;                                             \
  } while (0)

  // Besides the area, each side is limited to sqrt(8 * frame_size), which is tested squared to
  // stay in integers. Level 3.0 has 1620 * 8 = 12960, so 113 macroblocks per side pass (12769) and
  // 114 fail (12996).
  if ((int64_t)l->frame_size < mbs || (int64_t)l->frame_size * 8 < (int64_t)sps->mb_width * sps->mb_width ||
      (int64_t)l->frame_size * 8 < (int64_t)sps->mb_height * sps->mb_height)
    LEVEL_WARN("frame MB size (%dx%d) > level limit (%d)\n", sps->mb_width, sps->mb_height, (int)l->frame_size);
  if (dpb > (int64_t)l->dpb)
    LEVEL_WARN("DPB size (%d frames, %d bytes) > level limit (%d frames, %d bytes)\n",
               sps->vui.max_dec_frame_buffering, (int)dpb, (int)(l->dpb / (mbs * 384)), (int)l->dpb);
  if (p->vbv_maxrate > factor * l->bitrate / 4)
    LEVEL_WARN("VBV bitrate (%d) > level limit (%d)\n", p->vbv_maxrate, (int)(factor * l->bitrate / 4));
  if (p->vbv_bufsize > factor * l->cpb / 4)
    LEVEL_WARN("VBV buffer (%d) > level limit (%d)\n", p->vbv_bufsize, (int)(factor * l->cpb / 4));
  if (p->mv_range > (int)l->mv_range) LEVEL_WARN("MV range (%d) > level limit (%d)\n", p->mv_range, (int)l->mv_range);
  // The right side is 1 when the level allows field coding and 0 when it does not, so a flag of 1
  // breaks only a frame-only level.
  if (p->interlaced > (int)!l->frame_only)
    LEVEL_WARN("interlaced (%d) > level limit (%d)\n", p->interlaced, (int)!l->frame_only);
  if (p->fake_interlaced > (int)!l->frame_only)
    LEVEL_WARN("fake interlaced (%d) > level limit (%d)\n", p->fake_interlaced, (int)!l->frame_only);
  if (p->fps_den) {
    // At 8160 macroblocks, 30 fps gives 244800 and keeps level 4.0 (245760), while 60 fps gives
    // 489600 and needs level 4.2. A zero fps_den skips the test, as it would divide by zero.
    int64_t mb_rate = mbs * p->fps_num / p->fps_den;
    if (mb_rate > (int64_t)l->mbps) LEVEL_WARN("MB rate (%d) > level limit (%d)\n", (int)mb_rate, (int)l->mbps);
  }
#undef LEVEL_WARN
  return ret;
}

void set_aspect_ratio(lorv_t *h, encoder_sequence_t *seq, const lorv_param_t *param, int initial) {
  // A ratio without two positive terms leaves the sequence as it is, and keeps the gcd below from
  // being zero.
  if (param->sar_width <= 0 || param->sar_height <= 0) return;
  uint64_t w = (uint64_t)param->sar_width, hh = (uint64_t)param->sar_height;
  uint64_t g = gcd_u64(w, hh);
  w /= g;
  hh /= g;
  // Both terms must fit 16 bits. Halving them together roughly keeps the ratio, but a small term
  // can reach 0: 70000:1 becomes 35000:0, which is reported below as impossible.
  while (w > 65535 || hh > 65535) {
    w /= 2;
    hh /= 2;
  }
  // Truncation while halving can create a new common factor: 200001:100000 becomes 50000:25000 and
  // then 2:1.
  if (w && hh) {
    g = gcd_u64(w, hh);
    w /= g;
    hh /= g;
  }
  // The SPS is rebuilt only for the first set-up or a real change of the reduced ratio, so passing
  // 4:2 after 2:1 does nothing.
  if (initial || (uint64_t)seq->param.sar_width != w || (uint64_t)seq->param.sar_height != hh) {
    seq->param.sar_width = seq->param.sar_height = 0;
    if (!w || !hh) {
      lorv_log(h, LORV_LOG_WARNING, "cannot create valid sample aspect ratio\n");
    } else {
      lorv_log(h, initial ? LORV_LOG_INFO : LORV_LOG_DEBUG, "using SAR=%d/%d\n", (int)w, (int)hh);
      seq->param.sar_width = (int)w;
      seq->param.sar_height = (int)hh;
    }
    // Rate control owns the HRD values once set; keep them.
    hrd_t hrd = seq->sps.vui.hrd;
    // The rebuild replaces the HRD values as well, hence the saved copy, which goes back only if
    // the new SPS still carries NAL HRD data.
    sps_init(&seq->sps, seq->param.sps_id, &seq->param);
    if (seq->sps.vui.nal_hrd_present) seq->sps.vui.hrd = hrd;
  }
}

// Works directly on seq->param; a return of -1 leaves the fields repaired up to then changed. The
// order of the steps matters, since many read values that an earlier step has clamped or cleared.
// at_open enables the checks and adjustments meant for the first call only.
int validate_parameters(lorv_t *h, encoder_sequence_t *seq, int at_open) {
  lorv_param_t *p = &seq->param;

// ERR leaves the function, while WARN below only logs and the code after it makes the repair.
#define ERR(...)                              \
  do {                                        \
    lorv_log(h, LORV_LOG_ERROR, __VA_ARGS__); \
    return -1;                                \
  } while (0)
#define WARN(...) lorv_log(h, LORV_LOG_WARNING, __VA_ARGS__)

  if (at_open && !(detect_capabilities() & CPU_SSE)) {
    lorv_log(h, LORV_LOG_ERROR, "your cpu does not support SSE1, but lorv was compiled with asm support\n");
    ERR("to run lorv, recompile without asm support (configure --disable-asm)\n");
  }

  // Picture size, colour space and the divisibility each format needs.
  p->interlaced = !!p->interlaced;
  // Beyond a few million macroblocks the per-macroblock byte counts no
  // longer fit the encoder's int sizes.
  int64_t mbs = ((int64_t)p->width + 15) / 16 * (((int64_t)p->height + 31) / 32 * 2);
  // Width is rounded up to whole macroblocks and height to pairs of macroblock rows: 1920x1080
  // counts 120 * 68 = 8160, against a limit of 5592405.
  if (p->width <= 0 || p->height <= 0 || mbs > INT32_MAX / 384)
    ERR("invalid width x height (%dx%d)\n", p->width, p->height);
  int csp = p->csp & LORV_CSP_MASK;
  if (csp <= LORV_CSP_NONE || csp >= LORV_CSP_MAX)
    ERR("invalid CSP (only I420/YV12/NV12/I422/YV16/NV16/I444/YV24/BGR/BGRA/RGB supported)\n");
  int chroma = csp_chroma_format(csp);
  // Chroma formats 1 and 2 have half the chroma columns, so an odd width would split a chroma
  // sample.
  if (chroma <= 2 && (p->width & 1)) ERR("width not divisible by 2 (%dx%d)\n", p->width, p->height);
  // A stream that is not frame-only (interlaced, or coded with field syntax
  // by --fake-interlaced) crops in units of two rows per chroma row: the
  // height must be a multiple of that for the picture to keep its size.
  const int field_syntax = p->interlaced || p->fake_interlaced;
  // A height of 1082 is accepted for progressive 4:2:0 but refused here with field syntax.
  if (chroma == 1 && field_syntax && (p->height & 3))
    ERR("height not divisible by 4 (%dx%d)\n", p->width, p->height);
  if ((chroma == 1 || field_syntax) && (p->height & 1))
    ERR("height not divisible by 2 (%dx%d)\n", p->width, p->height);

  // The sums are made in 64 bits so that two large crop values cannot wrap around and pass. At
  // least one column and one row must remain.
  if ((uint64_t)p->crop_left + p->crop_right >= (uint64_t)p->width ||
      (uint64_t)p->crop_top + p->crop_bottom >= (uint64_t)p->height)
    ERR("invalid crop-rect %u,%u,%u,%u\n", p->crop_left, p->crop_top, p->crop_right, p->crop_bottom);

  // Threads.
  if (p->threads == 0) {
    int n = lorv_processor_count_override > 0 ? lorv_processor_count_override : lorv_cpu_num_processors();
    // With 8 processors, frame threading starts from 12 threads. The cap below leaves 12 at height
    // 1080, where it is 34, but cuts them to 7 at height 240.
    p->threads = p->sliced_threads ? n : n * 3 / 2;
    // A frame thread waits for the rows of its references a few rows ahead
    // of its own: beyond one thread per two macroblock rows no more frames
    // run at once, and the extra ones only delay the output and leave rate
    // control planning around more frames it has not seen finish.
    if (!p->sliced_threads) p->threads = min_i(p->threads, max_i(1, (p->height + 15) / 32));
  }
  // One slice thread per 64 rows of samples, rounded: 1080 rows allow 17. The same number also
  // caps the lookahead threads.
  int max_sliced = max_i(1, (p->height + 15) / 64);
  if (p->sliced_threads && p->threads > 1) p->threads = min_i(p->threads, max_sliced);
  if (p->threads > LORV_THREAD_MAX) WARN("at most %d threads, using %d\n", LORV_THREAD_MAX, LORV_THREAD_MAX);
  p->threads = clip3(1, LORV_THREAD_MAX, p->threads);
  // A single thread has nothing to share out, so slice threading is turned off and one frame is
  // coded at a time.
  if (p->threads == 1) {
    p->sliced_threads = 0;
    p->lookahead_threads = 1;
    seq->thread_frames = 1;
  } else {
    // Zero asks for an automatic count. With 12 frame threads that is 2; with 5 the division gives
    // 0, which the clip raises to 1.
    if (p->lookahead_threads == 0) p->lookahead_threads = p->sliced_threads ? p->threads : p->threads / 6;
    p->lookahead_threads = clip3(1, min_i(LORV_LOOKAHEAD_THREAD_MAX, max_sliced), p->lookahead_threads);
    // Slice threads work together on one frame, whereas each frame thread has a frame of its own.
    // The NAL callback is dropped when several frames run at once.
    seq->thread_frames = p->sliced_threads ? 1 : p->threads;
    if (seq->thread_frames > 1) p->nalu_process = nullptr;
  }

  p->keyint = clip3(1, LORV_KEYINT_MAX_INFINITE, p->keyint);
  if (p->keyint == 1) {
    p->intra_refresh = 0;
    p->weightp = 0;
  }
  p->frame_packing = clip3(-1, 5, p->frame_packing);

  // Settings that only a caller filling the block with another program's
  // defaults would give all at once.
  if (at_open) {
    // Five of the nine tests must match before the call is refused, so sharing a few of these
    // values is accepted. This has to run before the clips below, which would turn a me_range of 0
    // into 4.
    int score = 0;
    score += p->keyint == 12;
    score += p->me_range == 0;
    score += p->qpstep == 3;
    score += p->qpmin == 2;
    score += p->qpmax == 31;
    score += p->qcomp == 0.5f;
    score += fabsf(p->ipratio - 1.25f) < 0.01f;
    score += fabsf(p->pbratio - 1.25f) < 0.01f;
    score += p->analyse_inter == 0 && p->subme == 8;
    if (score >= 5) {
      lorv_log(h, LORV_LOG_ERROR, "broken caller default settings detected\n");
      lorv_log(h, LORV_LOG_ERROR, "use an encoding preset (e.g. -vpre medium)\n");
      lorv_log(h, LORV_LOG_ERROR, "preset usage: -vpre <speed> -vpre <profile>\n");
      lorv_log(h, LORV_LOG_ERROR, "speed presets are listed in lorv --help\n");
      ERR("profile is optional; lorv defaults to high\n");
    }
  }

  // Rate control method and quantisers.
  if (p->rc_method < LORV_RC_CQP || p->rc_method > LORV_RC_ABR) ERR("no ratecontrol method specified\n");
  p->crf = clip3(0.f, 51.f, p->crf);
  p->crf_max = clip3(0.f, 51.f, p->crf_max);
  p->subme = clip3(0, 11, p->subme);
  // The negated comparison also catches NaN, for which every comparison is false. Both ratios are
  // then positive, as log2f needs further down.
  if (!(p->ipratio >= 0.01f)) p->ipratio = 0.01f;
  if (!(p->pbratio >= 0.01f)) p->pbratio = 0.01f;
  if (p->rc_method == LORV_RC_CRF) {
    p->bitrate = 0;
    // The cast truncates, so a crf below 1 gives qp 0 and takes the lossless path that follows.
    p->qp = (int)p->crf;
  } else {
    p->qp = clip3(0, LORV_QP_MAX, p->qp);
  }
  // Lossless coding switches to constant QP and turns off the tools that trade quality for bits.
  // With both ratios at 1 their logarithms are 0, so the QP bounds computed next are 0 too unless
  // zones open the range.
  if ((p->rc_method == LORV_RC_CQP || p->rc_method == LORV_RC_CRF) && p->qp == 0) {
    seq->lossless = 1;
    p->cqm = LORV_CQM_FLAT;
    p->cqm_file = nullptr;
    p->rc_method = LORV_RC_CQP;
    p->ipratio = 1;
    p->pbratio = 1;
    p->psnr = 0;
    p->ssim = 0;
    p->chroma_qp_offset = 0;
    p->trellis = 0;
    p->fast_pskip = 0;
    p->nr = 0;
    p->psy = 0;
    p->bframes = 0;
    if (!p->cabac && p->subme < 6) p->dct8x8 = 0;
  }
  if (p->rc_method == LORV_RC_CQP) {
    float qp_p = (float)p->qp;
    // Six QP steps double the quantiser step, hence 6 * log2 of the ratio. With qp 23, ipratio 1.4
    // and pbratio 1.3, I-frames get about 20.1 and B-frames 25.3; qpmin rounds down to 20 and
    // qpmax up to 26.
    float qp_i = qp_p - 6 * log2f(p->ipratio);
    float qp_b = qp_p + 6 * log2f(p->pbratio);
    float lo = fminf(qp_p, fminf(qp_i, qp_b)), hi = fmaxf(qp_p, fmaxf(qp_i, qp_b));
    // Ratios far from 1 put the bounds beyond any int: clamp before converting.
    p->qpmin = (int)clip3(0.f, (float)LORV_QP_MAX, lo);
    p->qpmax = (int)clip3(0.f, (float)LORV_QP_MAX, hi + 0.999f);
    // Zones move the constant QPs by their own QPs and factors: the whole
    // range stays open to them (a zone is not clipped back to the base QPs).
    if ((p->zones && *p->zones) || p->zone_count > 0) {
      p->qpmin = 0;
      p->qpmax = LORV_QP_MAX;
    }
    p->aq_mode = LORV_AQ_NONE;
    p->mbtree = 0;
    p->bitrate = 0;
  }
  // The upper bound is settled first because it limits qpmin: 40 and 30 for qpmin and qpmax end as
  // 30 and 30.
  p->qpmax = clip3(0, LORV_QP_MAX, p->qpmax);
  p->qpmin = clip3(0, p->qpmax, p->qpmin);
  p->qpstep = clip3(2, LORV_QP_MAX, p->qpstep);
  p->bitrate = clip3(0, 2000000, p->bitrate);
  p->vbv_bufsize = clip3(0, 2000000, p->vbv_bufsize);
  p->vbv_maxrate = clip3(0, 2000000, p->vbv_maxrate);
  p->vbv_init = clip3(0.f, 2000000.f, p->vbv_init);

  // From here on VBV is either fully described or off: a buffer without a rate, or a rate without
  // a buffer, is completed or cleared. For ABR the peak cannot stay below the average, so a
  // maxrate of 4000 with a bitrate of 5000 becomes 5000.
  if (p->vbv_bufsize > 0) {
    if (p->rc_method == LORV_RC_CQP) {
      WARN("VBV is incompatible with constant QP, ignored.\n");
      p->vbv_bufsize = 0;
      p->vbv_maxrate = 0;
    } else if (p->vbv_maxrate == 0) {
      if (p->rc_method == LORV_RC_ABR) {
        WARN("VBV maxrate unspecified, assuming CBR\n");
        p->vbv_maxrate = p->bitrate;
      } else {
        WARN("VBV bufsize set but maxrate unspecified, ignored\n");
        p->vbv_bufsize = 0;
      }
    } else if (p->vbv_maxrate < p->bitrate && p->rc_method == LORV_RC_ABR) {
      WARN("max bitrate less than average bitrate, assuming CBR\n");
      p->vbv_maxrate = p->bitrate;
    }
  } else if (p->vbv_maxrate) {
    WARN("VBV maxrate specified, but no bufsize, ignored\n");
    p->vbv_maxrate = 0;
  }

  // Slices.
  int rows = (p->height + (16 << p->interlaced) - 1) / (16 << p->interlaced);
  // A row is 16 samples high, or 32 when interlaced, so 1080 gives 68 or 34 rows, and no more
  // slices than that. With slice threads there is one slice per thread; with a size or macroblock
  // limit the count is left at 0.
  if (p->sliced_threads)
    p->slices = clip3(0, rows, p->threads);
  else if (p->slice_max_mbs || p->slice_max_size)
    p->slices = 0;
  else
    p->slices = clip3(0, rows, p->slices);

  // These caps come before the general clips, which then still raise values that are too small.
  if (p->bluray_compat) {
    p->b_pyramid = min_i(p->b_pyramid, LORV_B_PYRAMID_STRICT);
    p->bframes = min_i(p->bframes, 3);
    p->slice_max_size = 0;
    p->slice_max_mbs = 0;
    p->intra_refresh = 0;
    p->nal_hrd = max_i(p->nal_hrd, LORV_NAL_HRD_VBR);
    p->aud = 1;
    p->keyint_min = 1;
    p->weightp = min_i(p->weightp, LORV_WEIGHTP_SIMPLE);
    p->ref = min_i(p->ref, 6);
    p->dpb_size = min_i(p->dpb_size, 6);
    if (p->fake_interlaced) p->pic_struct = 1;
  } else {
    p->slice_max_size = max_i(p->slice_max_size, 0);
    p->slice_max_mbs = max_i(p->slice_max_mbs, 0);
  }
  p->ref = clip3(1, 16, p->ref);
  p->dpb_size = clip3(1, 16, p->dpb_size);

  // Frame types.
  p->scenecut = max_i(p->scenecut, 0);
  p->direct = clip3(LORV_DIRECT_PRED_NONE, LORV_DIRECT_PRED_AUTO, p->direct);
  if (p->subme == 0 && (p->direct == LORV_DIRECT_PRED_TEMPORAL || p->direct == LORV_DIRECT_PRED_AUTO)) {
    WARN("subme=0 + direct=temporal is not supported\n");
    p->direct = LORV_DIRECT_PRED_SPATIAL;
  }
  // At least one frame per key-frame interval is not a B-frame: a keyint of 10 allows 9 B-frames
  // and a keyint of 1 allows none.
  p->bframes = clip3(0, min_i(16, p->keyint - 1), p->bframes);
  p->b_bias = clip3(-90, 100, p->b_bias);
  // A pyramid needs a B-frame that another B-frame can refer to, so at least two in a row.
  if (p->bframes <= 1) p->b_pyramid = LORV_B_PYRAMID_NONE;
  p->b_pyramid = clip3(LORV_B_PYRAMID_NONE, LORV_B_PYRAMID_NORMAL, p->b_pyramid);
  // The B-frame count is final here, so without any the settings that depend on them are cleared.
  if (p->bframes) {
    p->b_adapt = clip3(LORV_B_ADAPT_NONE, LORV_B_ADAPT_TRELLIS, p->b_adapt);
  } else {
    p->b_adapt = LORV_B_ADAPT_NONE;
    p->direct = LORV_DIRECT_PRED_NONE;
    p->weightb = 0;
    p->open_gop = 0;
  }

  // Intra refresh wins over the settings it conflicts with; they are reduced instead of the call
  // failing.
  if (p->intra_refresh) {
    if (p->b_pyramid == LORV_B_PYRAMID_NORMAL) {
      WARN("b-pyramid normal + intra-refresh is not supported\n");
      p->b_pyramid = LORV_B_PYRAMID_STRICT;
    }
    if (p->ref > 1 || p->dpb_size > 1) {
      WARN("ref > 1 + intra-refresh is not supported\n");
      p->ref = 1;
      p->dpb_size = 1;
    }
    if (p->open_gop) {
      WARN("intra-refresh is not compatible with open-gop\n");
      p->open_gop = 0;
    }
  }

  float fps = p->fps_num && p->fps_den ? (float)p->fps_num / (float)p->fps_den : 25.0f;
  // Zero asks for a tenth of keyint, but at most one second of frames: keyint 600 at 30 fps gives
  // 30, not 60. The next line caps any value at half of keyint plus one.
  if (p->keyint_min == 0) p->keyint_min = (int)fminf((float)(p->keyint / 10), fps);
  p->keyint_min = clip3(1, p->keyint / 2 + 1, p->keyint_min);

  p->rc_lookahead = clip3(0, LORV_LOOKAHEAD_MAX, p->rc_lookahead);
  {
    // Lookahead is cut to the longer of one key-frame interval and the time the VBV buffer covers.
    // With keyint 30, a buffer of 10000 and a rate of 5000 at 25 fps, that is 2 seconds or 50
    // frames, so 60 becomes 50.
    int rate = max_i(p->vbv_maxrate, p->bitrate);
    float buffer_seconds = rate ? (float)p->vbv_bufsize / (float)rate : 0;
    float span = fmaxf((float)p->keyint, buffer_seconds * fps);
    if ((float)p->rc_lookahead > span) p->rc_lookahead = (int)span;
  }

  // Without variable frame rate or pulldown, one tick is one frame: 30000/1001 fps gives a time
  // base of 1001/30000.
  if (!p->timebase_num || !p->timebase_den || !(p->vfr_input || p->pulldown)) {
    p->timebase_num = p->fps_den;
    p->timebase_den = p->fps_num;
  }

  p->qcomp = clip3(0.f, 1.f, p->qcomp);
  if (p->keyint == 1 || p->qcomp == 1) p->mbtree = 0;
  if (!p->intra_refresh && p->keyint != LORV_KEYINT_MAX_INFINITE && p->rc_lookahead == 0 && p->mbtree) {
    WARN("lookaheadless mb-tree requires intra refresh or infinite keyint\n");
    p->mbtree = 0;
  }
  if (at_open && p->stat_read) p->rc_lookahead = 0;

  // A negative value asks for the automatic length, one more than the B-frames. It ends as 0 when
  // only one frame is coded at a time or when statistics are read.
  if (p->sync_lookahead < 0) p->sync_lookahead = p->bframes + 1;
  p->sync_lookahead = min_i(p->sync_lookahead, LORV_LOOKAHEAD_MAX);
  if (p->stat_read || seq->thread_frames == 1) p->sync_lookahead = 0;

  // Analysis.
  p->deblock_alpha = clip3(-6, 6, p->deblock_alpha);
  p->deblock_beta = clip3(-6, 6, p->deblock_beta);
  p->deadzone_inter = clip3(0, 32, p->deadzone_inter);
  p->deadzone_intra = clip3(0, 32, p->deadzone_intra);
  p->cabac_idc = clip3(0, 2, p->cabac_idc);
  if (p->cqm < LORV_CQM_FLAT || p->cqm > LORV_CQM_CUSTOM) p->cqm = LORV_CQM_FLAT;
  if (p->me < LORV_ME_DIA || p->me > LORV_ME_TESA) p->me = LORV_ME_HEX;
  p->me_range = clip3(4, 1024, p->me_range);
  // The search method is already valid here; the diamond and hexagon searches get a lower range
  // limit than the others.
  if (p->me == LORV_ME_DIA || p->me == LORV_ME_HEX) p->me_range = min_i(p->me_range, 16);
  if (p->me == LORV_ME_TESA && (seq->lossless || p->subme <= 1)) p->me = LORV_ME_ESA;
  p->mixed_refs = p->mixed_refs && p->ref > 1;
  {
    // Unknown bits are dropped, and the 8x8 P partitions survive only together with the 16x16
    // ones. 8x8 intra blocks need the 8x8 transform, so they go when it is off.
    uint32_t keep = LORV_ANALYSE_I4x4 | LORV_ANALYSE_I8x8 | LORV_ANALYSE_PSUB16x16 | LORV_ANALYSE_BSUB16x16;
    if (p->analyse_inter & LORV_ANALYSE_PSUB16x16) keep |= LORV_ANALYSE_PSUB8x8;
    p->analyse_inter &= keep;
    p->analyse_intra &= LORV_ANALYSE_I4x4 | LORV_ANALYSE_I8x8;
    if (!p->dct8x8) {
      p->analyse_inter &= ~(uint32_t)LORV_ANALYSE_I8x8;
      p->analyse_intra &= ~(uint32_t)LORV_ANALYSE_I8x8;
    }
  }

  p->trellis = clip3(0, 2, p->trellis);
  p->aq_strength = clip3(0.f, 3.f, p->aq_strength);
  p->aq_mode = clip3(LORV_AQ_NONE, LORV_AQ_AUTOVARIANCE, p->aq_mode);
  if (p->aq_strength == 0) p->aq_mode = LORV_AQ_NONE;
  if (p->log_level < LORV_LOG_INFO) {
    p->psnr = 0;
    p->ssim = 0;
  }
  if (at_open && (p->psnr || p->ssim)) {
    const char *word = nullptr;
    if (p->psy) {
      word = p->psnr ? "psnr" : "ssim";
      WARN("--%s used with psy on: results will be invalid!\n", word);
    } else if (p->aq_mode && p->psnr) {
      word = "psnr";
      WARN("--psnr used with AQ on: results will be invalid!\n");
    } else if (!p->aq_mode && p->ssim) {
      word = "ssim";
      WARN("--ssim used with AQ off: results will be invalid!\n");
    }
    if (word) WARN("--tune %s should be used if attempting to benchmark %s!\n", word, word);
  }

  if (p->psy) {
    p->psy_rd = clip3(0.f, 10.f, p->psy_rd);
    p->psy_trellis = clip3(0.f, 10.f, p->psy_trellis);
  } else {
    p->psy_rd = 0;
    p->psy_trellis = 0;
  }
  // Fixed point with 8 fractional bits, rounded: 1.0 becomes 256. Below subme 6 the value is 0
  // whatever was asked for.
  seq->psy_rd_fixed = p->subme >= 6 ? (int)(p->psy_rd * 256 + 0.5f) : 0;
  // The strength is divided by 4 first: 0.15 gives 9.6 and is stored as 10.
  seq->psy_trellis_fixed = p->trellis > 0 ? (int)(p->psy_trellis / 4 * 256 + 0.5f) : 0;

  p->chroma_qp_offset = clip3(-32, 32, p->chroma_qp_offset);
  // These steps add to the caller's offset in place, so repeating them on a later call would shift
  // it again. An offset of -11 with psy_rd 1.0 and no psy trellis goes to -13, and the clip after
  // the block brings it to -12.
  if (at_open) {
    // 4:4:4 chroma is full-size and shows more than subsampled chroma;
    // psy optimisations spend more bits on luma, so chroma gets a lower QP.
    if ((csp == LORV_CSP_I444 || csp == LORV_CSP_YV24) && p->psy) p->chroma_qp_offset += 6;
    if (seq->psy_rd_fixed) p->chroma_qp_offset -= p->psy_rd < 0.25f ? 1 : 2;
    if (seq->psy_trellis_fixed) p->chroma_qp_offset -= p->psy_trellis < 0.25f ? 1 : 2;
  }
  p->chroma_qp_offset = clip3(-12, 12, p->chroma_qp_offset);

  // The macroblock tree needs an AQ mode, so one is turned on with strength 0. This must follow
  // the earlier test that clears the mode for a zero strength.
  if (p->mbtree && !p->aq_mode) {
    p->aq_mode = LORV_AQ_VARIANCE;
    p->aq_strength = 0;
  }
  p->nr = clip3(0, 65536, p->nr);
  // This comes after the AQ mode is final, so AQ turned on for the macroblock tree counts as well.
  if (p->subme >= 10 && (p->trellis != 2 || !p->aq_mode)) p->subme = 9;

  // Level: the first one whose limits the stream keeps, or the given one.
  if (p->level_idc < 0) {
    // The peak rate is only borrowed for the search: plain ABR without VBV is tested with twice
    // its bitrate, and the caller's value is restored afterwards.
    int maxrate = p->vbv_maxrate;
    if (p->rc_method == LORV_RC_ABR && p->vbv_bufsize <= 0) p->vbv_maxrate = p->bitrate * 2;
    // validate_levels reads the SPS, so it has to be built before the first row is tried.
    sps_init(&seq->sps, p->sps_id, p);
    const level_limits_t *l = level_table;
    for (; l->level_idc; l++) {
      // The level is stored before the test because validate_levels looks it up there. Rows are
      // tried in table order, so 10 comes before 9, and 52 is used when none fits.
      p->level_idc = (int)l->level_idc;
      if (!validate_levels(h, seq, 0)) break;
    }
    if (!l->level_idc) p->level_idc = 52;
    p->vbv_maxrate = maxrate;
  } else if (!level_row(p->level_idc)) {
    ERR("invalid level_idc: %d\n", p->level_idc);
  }

  // The row exists at this point, as the level was either chosen from the table or checked against
  // it. Interlaced coding halves the range: 512 at level 4.0 becomes 256.
  if (p->mv_range <= 0)
    p->mv_range = (int)level_row(p->level_idc)->mv_range >> p->interlaced;
  else
    p->mv_range = clip3(32, 512 >> p->interlaced, p->mv_range);

  p->weightp = clip3(LORV_WEIGHTP_NONE, LORV_WEIGHTP_SMART, p->weightp);
  if (p->interlaced) {
    if (p->me >= LORV_ME_ESA) {
      WARN("interlace + me=esa is not implemented\n");
      p->me = LORV_ME_UMH;
    }
    if (p->weightp > 0) {
      WARN("interlace + weightp is not implemented\n");
      p->weightp = LORV_WEIGHTP_NONE;
    }
  }
  // Duplicate-frame weighting only: helps the macroblock-tree on fades.
  if (p->weightp == LORV_WEIGHTP_NONE && p->mbtree && p->psy) p->weightp = -1;

  if (seq->thread_frames > 1) {
    // Limits how far down a vector may reach into a reference that another thread is still coding.
    // For height 1080 and 4 frames, (1104 / 4 - 24) / 2 gives 126; rounding makes 112 + 8 = 120,
    // which is less, so 16 more give 136. The rounded result is thus never below r.
    int r = p->mv_range_thread;
    if (r <= 0) r = ((p->height + 24) / seq->thread_frames - 24) / 2;
    r = min_i(max_i(r, p->me_range), p->mv_range);
    // Rows are published in whole macroblocks; keep 8 rows of margin for
    // the sub-sample filter taps.
    int r2 = (r & ~15) + 8;
    if (r2 < r) r2 += 16;
    lorv_log(h, LORV_LOG_DEBUG, "using mv_range_thread = %d\n", r2);
    p->mv_range_thread = r2;
  }

  // Written as negations so that NaN becomes 0 along with negative values.
  if (!(p->ratetol >= 0)) p->ratetol = 0;
  if (!(p->qblur >= 0)) p->qblur = 0;
  if (!(p->cplxblur >= 0)) p->cplxblur = 0;
  // Keeps the id within 0 to 31 by dropping higher bits, so 33 becomes 1.
  p->sps_id &= 31;
  if (p->interlaced) p->pic_struct = 1;

  p->nal_hrd = clip3(LORV_NAL_HRD_NONE, LORV_NAL_HRD_CBR, p->nal_hrd);
  // This relies on the VBV repairs above, which may have cleared the buffer size. CBR signalling
  // further needs a nonzero bitrate equal to the peak rate and otherwise falls back to VBR.
  if (p->nal_hrd && !p->vbv_bufsize) {
    WARN("NAL HRD parameters require VBV parameters\n");
    p->nal_hrd = LORV_NAL_HRD_NONE;
  }
  if (p->nal_hrd == LORV_NAL_HRD_CBR && (p->bitrate != p->vbv_maxrate || !p->bitrate)) {
    WARN("CBR HRD requires constant bitrate\n");
    p->nal_hrd = LORV_NAL_HRD_VBR;
  }

  int *flags[] = {&p->cabac,          &p->constrained_intra, &p->sliced_threads, &p->interlaced,   &p->intra_refresh,
                  &p->aud,            &p->deterministic,     &p->repeat_headers, &p->annexb,       &p->vfr_input,
                  &p->pulldown,       &p->tff,               &p->open_gop,       &p->fake_interlaced, &p->pic_struct,
                  &p->bluray_compat,  &p->deblock,           &p->dct8x8,         &p->weightb,      &p->chroma_me,
                  &p->mixed_refs,     &p->fast_pskip,        &p->dct_decimate,   &p->psy,          &p->psnr,
                  &p->ssim,           &p->full_recon,        &p->visualize,      &p->stat_write,   &p->stat_read,
                  &p->mbtree};
  // Any nonzero flag becomes exactly 1. Interlaced was already normalised at the top because it
  // serves as a shift count.
  for (int *f : flags) *f = !!*f;

#undef ERR
#undef WARN
  return 0;
}
