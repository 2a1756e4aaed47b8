// A scripted stand-in for the encoder's public calls, linked into lorv_fake
// so that the tests can drive the front end's encode loop end to end.
//
// LORV_FAKE_SCRIPT names a file of "key value..." lines:
//   delay N            frames held back before output starts (default 0)
//   size N             payload bytes of every output frame (default 100)
//   size_at K N        payload bytes of output frame K
//   pts_at K P         pts of output frame K (default: the input pts)
//   dts_at K D         dts of output frame K (default: the frame's pts - dts_shift)
//   dts_shift N        default dts = pts - N
//   fail_open          lorv_encoder_open returns null
//   fail_headers       lorv_encoder_headers returns -1
//   fail_encode_at K   the call that would return output frame K returns -1
//   sigint_at N        raises SIGINT while taking input picture N
//   sleep_ms N         every encode call sleeps this long
// LORV_FAKE_LOG names a file that receives one line per event:
//   "open k=v ...", "in N pts=.. type=.. qp=.. pic_struct=..",
//   "out K pts=.. dts=.. size=..", "headers", "close delayed=N".
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "api/lorv.h"

struct lorv_t {
  lorv_param_t param;
  int delay = 0;
  int size = 100;
  int64_t dts_shift = 0;
  bool fail_headers = false;
  int fail_encode_at = -1;
  int sigint_at = -1;
  int sleep_ms = 0;
  std::map<int, int> size_at;
  std::map<int, int64_t> pts_at, dts_at;
  struct pending_t {
    int64_t pts;
    int type;
  };
  std::deque<pending_t> queue;
  int inputs = 0, outputs = 0;
  std::vector<uint8_t> buf;
  lorv_nal_t nal[3];
  FILE *log = nullptr;
};

static void fake_log(lorv_t *h, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void fake_log(lorv_t *h, const char *fmt, ...) {
  if (!h->log) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(h->log, fmt, ap);
  va_end(ap);
  fflush(h->log);
}

static uint32_t gcd(uint32_t a, uint32_t b) {
  while (b) {
    uint32_t r = a % b;
    a = b;
    b = r;
  }
  return a;
}

static void reduce(uint32_t *n, uint32_t *d) {
  if (!*n || !*d) return;
  uint32_t g = gcd(*n, *d);
  *n /= g;
  *d /= g;
}

static bool read_script(lorv_t *h, bool *fail_open) {
  const char *path = getenv("LORV_FAKE_SCRIPT");
  if (!path) return true;
  FILE *f = fopen(path, "r");
  if (!f) {
    fprintf(stderr, "fake encoder: cannot open script %s\n", path);
    return false;
  }
  char key[64];
  while (fscanf(f, "%63s", key) == 1) {
    long long a = 0, b = 0;
    std::string k = key;
    if (k == "delay") {
      if (fscanf(f, "%lld", &a) == 1) h->delay = (int)a;
    } else if (k == "size") {
      if (fscanf(f, "%lld", &a) == 1) h->size = (int)a;
    } else if (k == "size_at") {
      if (fscanf(f, "%lld %lld", &a, &b) == 2) h->size_at[(int)a] = (int)b;
    } else if (k == "pts_at") {
      if (fscanf(f, "%lld %lld", &a, &b) == 2) h->pts_at[(int)a] = b;
    } else if (k == "dts_at") {
      if (fscanf(f, "%lld %lld", &a, &b) == 2) h->dts_at[(int)a] = b;
    } else if (k == "dts_shift") {
      if (fscanf(f, "%lld", &a) == 1) h->dts_shift = a;
    } else if (k == "fail_open") {
      *fail_open = true;
    } else if (k == "fail_headers") {
      h->fail_headers = true;
    } else if (k == "fail_encode_at") {
      if (fscanf(f, "%lld", &a) == 1) h->fail_encode_at = (int)a;
    } else if (k == "sigint_at") {
      if (fscanf(f, "%lld", &a) == 1) h->sigint_at = (int)a;
    } else if (k == "sleep_ms") {
      if (fscanf(f, "%lld", &a) == 1) h->sleep_ms = (int)a;
    } else {
      fprintf(stderr, "fake encoder: unknown script key %s\n", key);
      fclose(f);
      return false;
    }
  }
  fclose(f);
  return true;
}

// Writes one NAL unit of `size` bytes in total (framing included) into buf.
static void put_nal(std::vector<uint8_t> &buf, int annexb, int type, int size) {
  int body = size - 4;
  if (body < 1) body = 1;
  if (annexb) {
    buf.insert(buf.end(), {0, 0, 0, 1});
  } else {
    buf.push_back((uint8_t)(body >> 24));
    buf.push_back((uint8_t)(body >> 16));
    buf.push_back((uint8_t)(body >> 8));
    buf.push_back((uint8_t)body);
  }
  buf.push_back((uint8_t)(0x60 | type));
  for (int i = 1; i < body; i++) buf.push_back(0xAA);
}

extern "C" {

lorv_t *lorv_encoder_open(lorv_param_t *param) {
  lorv_t *h = new lorv_t;
  bool fail_open = false;
  if (!read_script(h, &fail_open)) {
    delete h;
    return nullptr;
  }
  if (const char *path = getenv("LORV_FAKE_LOG")) h->log = fopen(path, "a");
  if (fail_open) {
    fake_log(h, "open failed\n");
    if (h->log) fclose(h->log);
    delete h;
    return nullptr;
  }
  h->param = *param;
  lorv_param_t *p = &h->param;
  // What the real open does to the timing fields.
  reduce(&p->fps_num, &p->fps_den);
  if (!p->timebase_num || !p->timebase_den || (!p->vfr_input && !p->pulldown)) {
    p->timebase_num = p->fps_den;
    p->timebase_den = p->fps_num;
  }
  reduce(&p->timebase_num, &p->timebase_den);
  fake_log(h,
           "open width=%d height=%d csp=%d fps=%u/%u timebase=%u/%u vfr=%d pulldown=%d "
           "pic_struct=%d interlaced=%d tff=%d fullrange=%d frame_total=%d ref=%d bframes=%d "
           "cabac=%d 8x8dct=%d weightp=%d subme=%d me=%d trellis=%d analyse_inter=%#x "
           "rc=%d qp=%d crf=%.1f bitrate=%d psy_trellis=%.2f deblock=%d:%d:%d aq_strength=%.2f "
           "log_level=%d annexb=%d repeat_headers=%d stat_write=%d level=%d sar=%d:%d\n",
           p->width, p->height, p->csp, p->fps_num, p->fps_den, p->timebase_num, p->timebase_den,
           p->vfr_input, p->pulldown, p->pic_struct, p->interlaced, p->tff, p->fullrange,
           p->frame_total, p->ref, p->bframes, p->cabac, p->dct8x8, p->weightp, p->subme, p->me,
           p->trellis, p->analyse_inter, p->rc_method, p->qp, p->crf, p->bitrate, p->psy_trellis,
           p->deblock, p->deblock_alpha, p->deblock_beta, p->aq_strength, p->log_level, p->annexb,
           p->repeat_headers, p->stat_write, p->level_idc, p->sar_width, p->sar_height);
  // Texts of the caller's block are not the encoder's to keep.
  p->cqm_file = p->dump_yuv = p->psz_stat_in = p->psz_stat_out = p->zones = nullptr;
  p->owned_strings = nullptr;
  return h;
}

void lorv_encoder_parameters(lorv_t *h, lorv_param_t *param) {
  // Keep the caller's texts, as the real encoder hands back its own copy.
  char *cqm_file = param->cqm_file, *dump_yuv = param->dump_yuv;
  char *stat_in = param->psz_stat_in, *stat_out = param->psz_stat_out, *zones = param->zones;
  void *owned = param->owned_strings;
  *param = h->param;
  param->cqm_file = cqm_file;
  param->dump_yuv = dump_yuv;
  param->psz_stat_in = stat_in;
  param->psz_stat_out = stat_out;
  param->zones = zones;
  param->owned_strings = owned;
}

int lorv_encoder_headers(lorv_t *h, lorv_nal_t **pp_nal, int *pi_nal) {
  if (h->fail_headers) return -1;
  fake_log(h, "headers\n");
  h->buf.clear();
  static const int types[3] = {NAL_SPS, NAL_PPS, NAL_SEI};
  static const int sizes[3] = {16, 8, 24};
  size_t offsets[3];
  for (int i = 0; i < 3; i++) {
    offsets[i] = h->buf.size();
    put_nal(h->buf, h->param.annexb, types[i], sizes[i]);
  }
  int total = 0;
  for (int i = 0; i < 3; i++) {
    lorv_nal_t *n = &h->nal[i];
    memset(n, 0, sizeof(*n));
    n->type = types[i];
    n->ref_idc = NAL_PRIORITY_HIGHEST;
    n->payload = h->buf.data() + offsets[i];
    n->payload_size = sizes[i];
    total += sizes[i];
  }
  *pp_nal = h->nal;
  *pi_nal = 3;
  return total;
}

int lorv_encoder_encode(lorv_t *h, lorv_nal_t **pp_nal, int *pi_nal, lorv_picture_t *pic_in,
                        lorv_picture_t *pic_out) {
  *pi_nal = 0;
  if (h->sleep_ms) usleep(h->sleep_ms * 1000);
  if (pic_in) {
    fake_log(h, "in %d pts=%lld type=%d qp=%d pic_struct=%d planes=%d csp=%d\n", h->inputs,
             (long long)pic_in->pts, pic_in->type, pic_in->qp_plus_1 - 1, pic_in->pic_struct,
             pic_in->img.planes, pic_in->img.csp);
    if (h->inputs == h->sigint_at) raise(SIGINT);
    h->inputs++;
    h->queue.push_back({pic_in->pts, pic_in->type});
    if ((int)h->queue.size() <= h->delay) return 0;
  }
  if (h->queue.empty()) return 0;
  int k = h->outputs;
  if (k == h->fail_encode_at) {
    fake_log(h, "fail %d\n", k);
    return -1;
  }
  lorv_t::pending_t f = h->queue.front();
  h->queue.pop_front();
  h->outputs++;

  int size = h->size_at.count(k) ? h->size_at[k] : h->size;
  int type = f.type ? f.type : (k == 0 ? FRAME_TYPE_IDR : FRAME_TYPE_P);
  int idr = type == FRAME_TYPE_IDR || k == 0;
  h->buf.clear();
  put_nal(h->buf, h->param.annexb, idr ? NAL_SLICE_IDR : NAL_SLICE, size);
  memset(&h->nal[0], 0, sizeof(h->nal[0]));
  h->nal[0].type = idr ? NAL_SLICE_IDR : NAL_SLICE;
  h->nal[0].payload = h->buf.data();
  h->nal[0].payload_size = size;
  *pp_nal = h->nal;
  *pi_nal = 1;

  lorv_picture_init(pic_out);
  pic_out->type = type;
  pic_out->keyframe = idr;
  pic_out->pts = h->pts_at.count(k) ? h->pts_at[k] : f.pts;
  pic_out->dts = h->dts_at.count(k) ? h->dts_at[k] : f.pts - h->dts_shift;
  fake_log(h, "out %d pts=%lld dts=%lld size=%d\n", k, (long long)pic_out->pts,
           (long long)pic_out->dts, size);
  return size;
}

int lorv_encoder_delayed_frames(lorv_t *h) { return (int)h->queue.size(); }

int lorv_encoder_reconfig(lorv_t *, lorv_param_t *) { return 0; }

void lorv_encoder_close(lorv_t *h) {
  fake_log(h, "close delayed=%d\n", (int)h->queue.size());
  if (h->log) fclose(h->log);
  delete h;
}

}  // extern "C"
