// Coding statistics: folding frame counters into totals, the closing summary, PSNR helpers and the reconstruction dump.
#include "encoder/stats.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

// Accumulates the coding counters of each finished frame into per-type totals and turns those
// totals into the percentages, averages and quality figures logged at the end of an encode.
// stats_frame_end must run for a frame before the summary can count it; it also writes the frame's
// own PSNR and SSIM back into its result record. stats_print_summary only reads the totals and
// sends its lines to a log callback. Quality sums are weighted by frame duration, so both sides
// must agree on dividing by summed duration. The dump function is independent of the totals and
// writes reconstructed planes to a file.
double stats_psnr(double ssd, double samples) {
  double mse = ssd / (samples * 255.0 * 255.0);
  if (mse <= 1e-10) return 100;
  return -10.0 * log10(mse);
}

// Maps SSIM to decibels by its distance from 1: 0.99 leaves 0.01 and gives 20 dB. A distance of
// 1e-10 or less returns 100, which keeps log10 away from zero.
double stats_ssim_db(double ssim) {
  double inv = 1 - ssim;
  if (inv <= 1e-10) return 100;
  return -10.0 * log10(inv);
}

// The record r is both input and output: its type, size, QP and duration are read, while psnr,
// psnr_avg and ssim are filled in when the matching flag is set. Counters in f are added as they
// stand, so calling this twice for one frame would count it twice.
void stats_frame_end(encode_stats_t *total, const frame_stats_t *f, frame_result_t *r, int psnr, int ssim,
                     int64_t luma_samples, int chroma_h_shift, int chroma_v_shift, int chroma444) {
  const int t = r->stat_type;
  total->frame_count[t]++;
  total->frame_size[t] += r->frame_size;
  total->qp_sum[t] += r->qp_avg;
  total->duration[t] += r->duration;
  for (int i = 0; i < MB_TYPE_COUNT; i++) total->mb_count[t][i] += f->mb_count[i];
  for (int i = 0; i < STAT_PART_COUNT; i++) total->mb_partition[t][i] += f->mb_partition[i];
  for (int i = 0; i < 2; i++) total->mb_count_8x8dct[i] += f->mb_count_8x8dct[i];
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 3; j++) total->mb_cbp[i][j] += f->mb_cbp[i][j];
  for (int i = 0; i < 4; i++) total->i16x16_mode[i] += f->i16x16_mode[i];
  for (int i = 0; i < 9; i++) total->i8x8_mode[i] += f->i8x8_mode[i];
  for (int i = 0; i < 9; i++) total->i4x4_mode[i] += f->i4x4_mode[i];
  for (int i = 0; i < 4; i++) total->chroma_mode[i] += f->chroma_mode[i];
  for (int i = 0; i < 3; i++) total->mb_field[i] += f->mb_field[i];
  if (t != STAT_TYPE_I)
    for (int l = 0; l < 2; l++)
      for (int i = 0; i < 32; i++) total->mb_ref[t - 1][l][i] += f->mb_ref[l][i];
  if (t == STAT_TYPE_P) {
    // The comparison adds 1 per frame whatever the nonzero value is, so these totals count frames
    // and can be divided by the number of P frames in the summary.
    total->weighted_p[0] += r->weighted[0] != 0;
    total->weighted_p[1] += r->weighted[1] != 0;
  }
  if (t == STAT_TYPE_B) {
    total->direct_frames[r->direct_spatial ? 1 : 0]++;
    if (r->direct_auto) {
      // Older frames fade before the new scores are added, so recent frames weigh more. With
      // mb_total 8160 and scores of 6000 and 3000, the sum of 9000 exceeds the bound and they
      // become 5400 and 2700. Both shrink by the same factor, which keeps their ratio apart from
      // integer rounding.
      if (total->direct_score[0] + total->direct_score[1] > r->mb_total) {
        total->direct_score[0] = total->direct_score[0] * 9 / 10;
        total->direct_score[1] = total->direct_score[1] * 9 / 10;
      }
      total->direct_score[0] += f->direct_score[0];
      total->direct_score[1] += f->direct_score[1];
    }
  } else if (r->bframes_before >= 0 && r->bframes_before < 17) {
    // A run of B-frames is booked on the non-B frame that carries its length, so a length of 0 is
    // a run too. Lengths outside 0..16 are not counted, which keeps the index within the 17
    // entries the summary reads.
    total->consecutive_b[r->bframes_before]++;
  }

  if (psnr) {
    // Each chroma plane's size follows from the subsampling shifts: with both shifts 1, 2073600
    // luma samples give 518400 per chroma plane.
    int64_t chroma_samples = luma_samples >> (chroma_h_shift + chroma_v_shift);
    if (chroma444) chroma_samples = luma_samples;
    double ssd_all = (double)f->ssd[0] + (double)f->ssd[1] + (double)f->ssd[2];
    r->psnr[0] = stats_psnr((double)f->ssd[0], (double)luma_samples);
    r->psnr[1] = stats_psnr((double)f->ssd[1], (double)chroma_samples);
    r->psnr[2] = stats_psnr((double)f->ssd[2], (double)chroma_samples);
    // The combined figure comes from the summed error over all three planes' samples; it is not an
    // average of the three PSNR values.
    r->psnr_avg = stats_psnr(ssd_all, (double)(luma_samples + 2 * chroma_samples));
    for (int i = 0; i < 3; i++) total->psnr_sum[t][i] += r->psnr[i] * r->duration;
    total->psnr_sum[t][3] += r->psnr_avg * r->duration;
    // Keeps the raw error rather than decibels, so that the summary can take one PSNR of the mean
    // error (Global) beside the mean of the per-frame PSNRs (Avg).
    total->ssd_global[t] += ssd_all * r->duration;
  }
  if (ssim) {
    // A frame without SSIM windows gets 0 instead of a division by zero.
    r->ssim = f->ssim_count ? f->ssim / f->ssim_count : 0;
    total->ssim_sum[t] += r->ssim * r->duration;
  }
}

// Indexed by the stat type, so the letters must stay in the order of the STAT_TYPE values.
static const char type_letter[STAT_TYPE_COUNT] = {'I', 'P', 'B'};

// Appends to a fixed buffer; text beyond it is dropped.
static void append(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
static void append(char *buf, size_t size, const char *fmt, ...) {
  // The buffer must already hold a terminated string, since the write position is its current
  // length; callers start from an empty literal or an snprintf result.
  size_t len = strlen(buf);
  if (len + 1 >= size) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf + len, size - len, fmt, ap);
  va_end(ap);
}

// Each section is skipped or its divisor guarded when its own counters are empty. The per-type
// lines come first, then the optional rate_control callback logs its own lines, then the figures
// over the whole encode follow.
void stats_print_summary(const encode_stats_t *s, const stats_summary_info_t *info,
                         void (*log)(void *opaque, const char *fmt, ...), void *opaque,
                         void (*rate_control)(void *opaque), void *rc_opaque) {
  const int64_t chroma_samples =
      info->chroma444 ? info->luma_samples : info->luma_samples >> (info->chroma_h_shift + info->chroma_v_shift);
  const double frame_samples = (double)(info->luma_samples + 2 * chroma_samples);

  for (int t = 0; t < STAT_TYPE_COUNT; t++) {
    int64_t n = s->frame_count[t];
    if (!n) continue;
    // PSNR sums were weighted by duration and are divided by it, while QP and size were added
    // plainly and are divided by the frame count.
    double dur = s->duration[t];
    if (info->psnr)
      log(opaque,
          "frame %c:%-5d Avg QP:%5.2f  size:%6.0f  PSNR Mean Y:%5.2f U:%5.2f V:%5.2f Avg:%5.2f Global:%5.2f\n",
          type_letter[t], (int)n, s->qp_sum[t] / n, s->frame_size[t] / n, s->psnr_sum[t][0] / dur,
          s->psnr_sum[t][1] / dur, s->psnr_sum[t][2] / dur, s->psnr_sum[t][3] / dur,
          stats_psnr(s->ssd_global[t], dur * frame_samples));
    else
      log(opaque, "frame %c:%-5d Avg QP:%5.2f  size:%6.0f\n", type_letter[t], (int)n, s->qp_sum[t] / n,
          s->frame_size[t] / n);
  }

  if (info->bframes && s->frame_count[STAT_TYPE_B]) {
    char buf[20 * 17 + 1] = "";
    double den = 0;
    // A run of i B-frames stands for i + 1 frames, counting the non-B frame that ends it, so the
    // shares are of frames and not of runs. Ten runs of 0 and ten runs of 2 weigh 10 and 30,
    // giving 25% and 75%.
    for (int i = 0; i <= info->bframes && i < 17; i++) den += (double)(i + 1) * s->consecutive_b[i];
    for (int i = 0; i <= info->bframes && i < 17; i++)
      append(buf, sizeof(buf), " %4.1f%%", den > 0 ? 100.0 * (i + 1) * s->consecutive_b[i] / den : 0.0);
    log(opaque, "consecutive B-frames:%s\n", buf);
  }

  // Partition counts by size: 16x16, 16x8, 8x16, 8x8, 8x4, 4x8, 4x4.
  int64_t sizes[2][7];
  for (int k = 0; k < 2; k++) {
    // Slot k is 0 for P and 1 for B, one below the stat type.
    const int64_t *p = s->mb_partition[k + 1];
    sizes[k][0] = p[STAT_PART_16x16];
    sizes[k][1] = p[STAT_PART_16x8];
    sizes[k][2] = p[STAT_PART_8x16];
    sizes[k][3] = p[SUB_L0_8x8] + p[SUB_L1_8x8] + p[SUB_BI_8x8];
    sizes[k][4] = p[SUB_L0_8x4] + p[SUB_L1_8x4] + p[SUB_BI_8x4];
    sizes[k][5] = p[SUB_L0_4x8] + p[SUB_L1_4x8] + p[SUB_BI_4x8];
    sizes[k][6] = p[SUB_L0_4x4] + p[SUB_L1_4x4] + p[SUB_BI_4x4];
  }

  int any_pcm = 0;
  // Looks at all frame types first, so that the PCM column appears on every type's line or on none
  // and the lines stay comparable.
  for (int t = 0; t < STAT_TYPE_COUNT; t++) any_pcm |= s->mb_count[t][I_PCM] > 0;
  for (int t = 0; t < STAT_TYPE_COUNT; t++) {
    if (!s->frame_count[t]) continue;
    const int64_t *m = s->mb_count[t];
    // One hundredth of the type's macroblocks, so dividing a count by c gives a percentage
    // directly. Partition counts are divided by 4 * c because they are in quarters of a
    // macroblock: with 100 macroblocks c is 1, and a count of 120 for 16x16 prints as 30%.
    double c = (double)s->frame_count[t] * info->mb_total / 100.0;
    char intra[160];
    snprintf(intra, sizeof(intra), "I16..4%s: %4.1f%% %4.1f%% %4.1f%%", any_pcm ? "..PCM" : "", m[I_16x16] / c,
             m[I_8x8] / c, m[I_4x4] / c);
    if (any_pcm) append(intra, sizeof(intra), " %4.1f%%", m[I_PCM] / c);
    if (t == STAT_TYPE_I) {
      log(opaque, "mb I  %s\n", intra);
    } else if (t == STAT_TYPE_P) {
      const int64_t *z = sizes[0];
      log(opaque, "mb P  %s  P16..4: %4.1f%% %4.1f%% %4.1f%% %4.1f%% %4.1f%%    skip:%4.1f%%\n", intra,
          z[0] / (4 * c), (z[1] + z[2]) / (4 * c), z[3] / (4 * c), (z[4] + z[5]) / (4 * c), z[6] / (4 * c),
          m[P_SKIP] / c);
    } else {
      const int64_t *z = sizes[1];
      const int64_t *p = s->mb_partition[STAT_TYPE_B];
      char buf[400];
      // Direct 8x8 blocks are rounded to whole macroblocks before joining the B_DIRECT count: 6
      // blocks give (6 + 2) / 4 = 2.
      snprintf(buf, sizeof(buf), "%s  B16..8: %4.1f%% %4.1f%% %4.1f%%  direct:%4.1f%%  skip:%4.1f%%", intra,
               z[0] / (4 * c), (z[1] + z[2]) / (4 * c), z[3] / (4 * c),
               (m[B_DIRECT] + (p[SUB_DIRECT_8x8] + 2) / 4) / c, m[B_SKIP] / c);
      // List use: two per partition half of each two-list type, one per 8x8
      // sub-partition.
      int64_t use[3] = {0, 0, 0};
      // Relies on the types from B_L0_L0 to B_BI_BI being contiguous and on their list codes being
      // 1 for L0, 2 for L1 and 3 for both, hence the -1. Each half covers two 8x8 blocks, which
      // puts these counts on the same scale as the sub-partitions added below.
      for (int i = B_L0_L0; i <= B_BI_BI; i++)
        for (int half = 0; half < 2; half++) use[mb_type_info[i].lists[half] - 1] += 2 * m[i];
      use[0] += p[SUB_L0_8x8] + p[SUB_L0_8x4] + p[SUB_L0_4x8] + p[SUB_L0_4x4];
      use[1] += p[SUB_L1_8x8] + p[SUB_L1_8x4] + p[SUB_L1_4x8] + p[SUB_L1_4x4];
      use[2] += p[SUB_BI_8x8] + p[SUB_BI_8x4] + p[SUB_BI_4x8] + p[SUB_BI_4x4];
      int64_t sum = use[0] + use[1] + use[2];
      if (sum)
        append(buf, sizeof(buf), "  L0:%4.1f%% L1:%4.1f%% BI:%4.1f%%", 100.0 * use[0] / sum, 100.0 * use[1] / sum,
               100.0 * use[2] / sum);
      log(opaque, "mb B  %s\n", buf);
    }
  }

  if (rate_control) rate_control(rc_opaque);

  int64_t frames = s->frame_count[0] + s->frame_count[1] + s->frame_count[2];
  // With no frame coded there is nothing to average; the rate control callback has already run by
  // then.
  if (!frames) return;

  int64_t i_all = 0, intra = 0, pcm = 0, skip = 0;
  for (int t = 0; t < STAT_TYPE_COUNT; t++) {
    for (int i = 0; i < MB_TYPE_COUNT; i++) i_all += s->mb_count[t][i];
    intra += s->mb_count[t][I_4x4] + s->mb_count[t][I_8x8] + s->mb_count[t][I_16x16];
    pcm += s->mb_count[t][I_PCM];
    skip += s->mb_count[t][P_SKIP] + s->mb_count[t][B_SKIP];
  }
  int64_t intra_all = intra + pcm;
  int64_t inter = i_all - skip - intra;
  double bytes = s->frame_size[0] + s->frame_size[1] + s->frame_size[2];
  double duration = s->duration[0] + s->duration[1] + s->duration[2];
  // Dividing bytes by 125 is the same as multiplying by 8 and dividing by 1000, so this is in
  // kilobits per unit of duration.
  double bitrate = duration > 0 ? bytes / duration / 125 : 0;

  if (info->interlaced) {
    char buf[64] = "";
    if (inter && s->mb_field[1]) append(buf, sizeof(buf), " inter:%.1f%%", 100.0 * s->mb_field[1] / inter);
    if (skip && s->mb_field[2]) append(buf, sizeof(buf), " skip:%.1f%%", 100.0 * s->mb_field[2] / skip);
    log(opaque, "field mbs: intra: %.1f%%%s\n", intra ? 100.0 * s->mb_field[0] / intra : 0.0, buf);
  }
  if (info->transform_8x8) {
    char buf[32] = "";
    if (s->mb_count_8x8dct[0])
      snprintf(buf, sizeof(buf), " inter:%.1f%%", 100.0 * s->mb_count_8x8dct[1] / s->mb_count_8x8dct[0]);
    int64_t i8 = s->mb_count[0][I_8x8] + s->mb_count[1][I_8x8] + s->mb_count[2][I_8x8];
    log(opaque, "8x8 transform intra:%.1f%%%s\n", intra ? 100.0 * i8 / intra : 0.0, buf);
  }
  // The split is worth a line when the mode was chosen automatically or when both modes really
  // occurred. Index 1 counts spatial frames and index 0 temporal ones, as stats_frame_end files
  // them.
  if (s->frame_count[STAT_TYPE_B] &&
      (info->direct_auto || (s->direct_frames[0] && s->direct_frames[1]))) {
    double b = (double)s->frame_count[STAT_TYPE_B];
    log(opaque, "direct mvs  spatial:%.1f%% temporal:%.1f%%\n", 100.0 * s->direct_frames[1] / b,
        100.0 * s->direct_frames[0] / b);
  }
  {
    // Luma is counted per 8x8 block, four to a macroblock, while the subsampled chroma figures are
    // counted once per macroblock. In 4:4:4 the second and third figures are the u and v planes,
    // counted like luma.
    double luma_den = 4.0 * intra_all;
    double chroma_den = info->chroma444 ? 4.0 * intra_all : (double)intra_all;
    char buf[64] = "";
    // Skipped macroblocks stay in this divisor, so the inter shares are of all macroblocks that
    // are not intra.
    int64_t n_inter = i_all - intra_all;
    if (n_inter > 0)
      snprintf(buf, sizeof(buf), " inter: %.1f%% %.1f%% %.1f%%", 100.0 * s->mb_cbp[1][0] / (4.0 * n_inter),
               100.0 * s->mb_cbp[1][1] / (info->chroma444 ? 4.0 * n_inter : (double)n_inter),
               100.0 * s->mb_cbp[1][2] / (info->chroma444 ? 4.0 * n_inter : (double)n_inter));
    log(opaque, "coded y,%s,%s intra: %.1f%% %.1f%% %.1f%%%s\n", info->chroma444 ? "u" : "uvDC",
        info->chroma444 ? "v" : "uvAC", intra_all ? 100.0 * s->mb_cbp[0][0] / luma_den : 0.0,
        intra_all ? 100.0 * s->mb_cbp[0][1] / chroma_den : 0.0,
        intra_all ? 100.0 * s->mb_cbp[0][2] / chroma_den : 0.0, buf);
  }
  {
    int64_t sum = 0;
    for (int i = 0; i < 4; i++) sum += s->i16x16_mode[i];
    if (sum)
      log(opaque, "i16 v,h,dc,p: %2.0f%% %2.0f%% %2.0f%% %2.0f%%\n", 100.0 * s->i16x16_mode[0] / sum,
          100.0 * s->i16x16_mode[1] / sum, 100.0 * s->i16x16_mode[2] / sum, 100.0 * s->i16x16_mode[3] / sum);
  }
  // The 8x8 and 4x4 intra predictions share the same nine modes, so one loop prints both; a size
  // that was never used prints no line.
  for (int k = 0; k < 2; k++) {
    const int64_t *modes = k == 0 ? s->i8x8_mode : s->i4x4_mode;
    int64_t sum = 0;
    for (int i = 0; i < 9; i++) sum += modes[i];
    if (!sum) continue;
    double v[9];
    for (int i = 0; i < 9; i++) v[i] = 100.0 * modes[i] / sum;
    log(opaque,
        "i%d v,h,dc,ddl,ddr,vr,hd,vl,hu: %2.0f%% %2.0f%% %2.0f%% %2.0f%% %2.0f%% %2.0f%% %2.0f%% %2.0f%% %2.0f%%\n",
        k == 0 ? 8 : 4, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]);
  }
  // In 4:4:4 chroma is predicted like luma and has no mode of its own. H.264 numbers the chroma
  // modes with dc first, so the labels differ in order from the i16 line.
  if (!info->chroma444) {
    int64_t sum = 0;
    for (int i = 0; i < 4; i++) sum += s->chroma_mode[i];
    if (sum)
      log(opaque, "i8c dc,h,v,p: %2.0f%% %2.0f%% %2.0f%% %2.0f%%\n", 100.0 * s->chroma_mode[0] / sum,
          100.0 * s->chroma_mode[1] / sum, 100.0 * s->chroma_mode[2] / sum, 100.0 * s->chroma_mode[3] / sum);
  }
  if (info->weightp >= 1 && s->frame_count[STAT_TYPE_P]) {
    double p = (double)s->frame_count[STAT_TYPE_P];
    log(opaque, "Weighted P-Frames: Y:%.1f%% UV:%.1f%%\n", 100.0 * s->weighted_p[0] / p,
        100.0 * s->weighted_p[1] / p);
  }
  for (int l = 0; l < 2; l++) {
    for (int k = 0; k < 2; k++) {  // P, B
      if (k == 0 && l == 1) continue;  // P slices have no list 1
      const int64_t *use = s->mb_ref[k][l];
      int last = -1;
      int64_t sum = 0;
      for (int i = 0; i < 32; i++) {
        // Remembers the highest reference index in use. Unused indices below it are still printed,
        // so a value's position gives its index: counts 90, 0, 10 print as 90.0%, 0.0%, 10.0%.
        // When only index 0 was used the line is left out.
        if (use[i]) last = i;
        sum += use[i];
      }
      if (last <= 0 || !sum) continue;
      char buf[32 * 8 + 1] = "";
      for (int i = 0; i <= last; i++) append(buf, sizeof(buf), " %4.1f%%", 100.0 * use[i] / sum);
      log(opaque, "ref %c L%d:%s\n", k == 0 ? 'P' : 'B', l, buf);
    }
  }
  if (info->ssim) {
    double sum = s->ssim_sum[0] + s->ssim_sum[1] + s->ssim_sum[2];
    double mean = duration > 0 ? sum / duration : 0;
    log(opaque, "SSIM Mean Y:%.7f (%6.3fdb)\n", mean, stats_ssim_db(mean));
  }
  if (info->psnr) {
    double y = 0, u = 0, v = 0, a = 0, g = 0;
    for (int t = 0; t < STAT_TYPE_COUNT; t++) {
      y += s->psnr_sum[t][0];
      u += s->psnr_sum[t][1];
      v += s->psnr_sum[t][2];
      a += s->psnr_sum[t][3];
      g += s->ssd_global[t];
    }
    // The error sum is weighted by duration, so its sample count must be as well: duration times
    // the samples of one frame.
    log(opaque, "PSNR Mean Y:%6.3f U:%6.3f V:%6.3f Avg:%6.3f Global:%6.3f kb/s:%.2f\n", y / duration, u / duration,
        v / duration, a / duration, stats_psnr(g, duration * frame_samples), bitrate);
  } else {
    log(opaque, "kb/s:%.2f\n", bitrate);
  }
}

// Each frame has a fixed place in the file, computed from its number, so frames may be written in
// any order. Returns 0 on success and -1 when a seek, write or close fails.
int stats_dump_frame(const char *name, int frame_number, int width, int height, int chroma_format,
                     uint8_t *const plane[3], const int stride[3]) {
  // This mode neither creates nor truncates, so the file must exist beforehand and frames written
  // earlier survive. A file that cannot be opened is passed over with 0.
  FILE *f = fopen(name, "r+b");
  if (!f) return 0;
  const int hs = chroma_format == 1 || chroma_format == 2, vs = chroma_format == 1;
  const int64_t luma = (int64_t)width * height;
  // A 1920x1080 frame in 4:2:0 takes 2073600 + 2 * 518400 = 3110400 bytes, so frame 10 starts at
  // byte 31104000.
  const int64_t frame_bytes = chroma_format == 3 ? 3 * luma : luma + 2 * (luma >> (hs + vs));
  int ok = fseeko(f, (off_t)(frame_bytes * frame_number), SEEK_SET) == 0;
  // Rows are written one at a time because the stride may exceed the width; only the visible
  // samples reach the file.
  for (int p = 0; ok && p < (chroma_format == 3 ? 3 : 1); p++)
    for (int y = 0; ok && y < height; y++) ok = fwrite(plane[p] + (intptr_t)y * stride[p], 1, width, f) == (size_t)width;
  if (chroma_format != 3) {
    const int cw = width / 2, ch = height >> vs;
    uint8_t row[4096];
    for (int c = 0; ok && c < 2; c++)
      for (int y = 0; ok && y < ch; y++) {
        const uint8_t *src = plane[1] + (intptr_t)y * stride[1];
        // Plane 1 holds the two chroma components interleaved, and c picks one of them, so the
        // file gets them as separate planes. Rows wider than the buffer go out in pieces: 5000
        // samples are written as 4096 and then 904.
        for (int x0 = 0; ok && x0 < cw; x0 += (int)sizeof(row)) {
          int n = cw - x0 < (int)sizeof(row) ? cw - x0 : (int)sizeof(row);
          for (int x = 0; x < n; x++) row[x] = src[2 * (x0 + x) + c];
          ok = fwrite(row, 1, n, f) == (size_t)n;
        }
      }
  }
  // Buffered data may only reach the disk here, so a failing close counts as a failed write.
  if (fclose(f) != 0) ok = 0;
  return ok ? 0 : -1;
}
