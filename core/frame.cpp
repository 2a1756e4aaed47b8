// Frame allocation, picture copy with padding, frame lists and the spare lists.
#include "core/frame.h"

#include <assert.h>
#include <stdarg.h>
#include <string.h>

#include "api/param_internal.h"
#include "base/mem.h"
#include "dsp/cpu.h"

namespace {

// The two numbers in the attribute tell the compiler that argument 3 is the format string and the
// values start at argument 4, so a mismatched call in this file draws a warning.
__attribute__((format(printf, 3, 4))) void frame_log(const lorv_param_t *param, int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  param_vlog(param, level, fmt, ap);
  va_end(ap);
}

// The 64-byte flag is tested first, so a capability word with both flags set gets the larger
// alignment. With neither flag, rows are still aligned to 16.
int row_alignment(uint32_t cpu) {
  if (cpu & CPU_CACHE64) return 64;
  if (cpu & CPU_CACHE32) return 32;
  return 16;
}

template <typename T>
T *alloc_array(size_t count) {
  return (T *)lorv_malloc(count * sizeof(T));
}

// Callers depend on the cleared memory: frame_delete reads null for whatever a half-built frame
// never got, and a new pool list is already null-terminated.
template <typename T>
T *calloc_array(size_t count) {
  return (T *)lorv_calloc(count * sizeof(T));
}

// Releases the extra holder the pool's lock protects and reports whether
// nobody holds the frame any more.
bool drop_holder(lorv_frame_t *frame) {
  // The caller must hold the pool's lock. A count of 0 here means the frame was released more
  // often than it was held.
  assert(frame->reference_count > 0);
  return --frame->reference_count == 0;
}

// Appends to a growable pool list; false when it is full and cannot grow.
bool list_append(lorv_frame_t ***list, int *capacity, lorv_frame_t *frame) {
  int n = frame_list_count(*list);
  // The arrays have capacity + 1 slots, so n == capacity is full for frames while the terminator
  // still fits. Capacity grows from 0 to 4, then 12, then 28.
  if (n == *capacity) {
    int grown = *capacity * 2 + 4;
    // The larger array is obtained before the old one is freed, so a failure leaves the list and
    // its capacity as they were.
    lorv_frame_t **bigger = calloc_array<lorv_frame_t *>((size_t)grown + 1);
    if (!bigger) return false;
    // Only the n frame pointers are copied; the terminator is written again after the new entry
    // below.
    memcpy(bigger, *list, (size_t)n * sizeof(*bigger));
    lorv_free(*list);
    *list = bigger;
    *capacity = grown;
  }
  (*list)[n] = frame;
  (*list)[n + 1] = nullptr;
  return true;
}

}  // namespace

int frame_internal_csp(int csp) {
  // The mask drops flag bits such as the vertical flip. The order of the chroma planes is dropped
  // here too, and frame_copy_picture sorts it out when it reads the source.
  switch (csp & LORV_CSP_MASK) {
    case LORV_CSP_I420:
    case LORV_CSP_YV12:
    case LORV_CSP_NV12: return LORV_CSP_NV12;
    case LORV_CSP_I422:
    case LORV_CSP_YV16:
    case LORV_CSP_NV16: return LORV_CSP_NV16;
    case LORV_CSP_I444:
    case LORV_CSP_YV24:
    case LORV_CSP_BGR:
    case LORV_CSP_BGRA:
    case LORV_CSP_RGB: return LORV_CSP_I444;
    default: return LORV_CSP_NONE;
  }
}

void frame_config_init(frame_config_t *config, const lorv_param_t *param, int mb_width, int mb_height,
                       int have_lowres, int sub8x8_esa) {
  // This also clears the record hooks, so they have to be installed after this call.
  memset(config, 0, sizeof(*config));
  config->csp = frame_internal_csp(param->csp);
  config->mb_width = mb_width;
  // Interlaced coding works on macroblock pairs.
  config->mb_height = param->interlaced ? (mb_height + 1) & ~1 : mb_height;
  config->interlaced = param->interlaced;
  config->cpu = param->cpu;
  config->subme = param->subme;
  config->me = param->me;
  config->sub8x8_esa = sub8x8_esa;
  config->weightp = param->weightp;
  config->bframes = param->bframes;
  config->have_lowres = have_lowres;
  config->aq_mode = param->aq_mode;
}

int frame_plane_stride(uint32_t cpu, int width_with_borders) {
  int align = row_alignment(cpu);
  int stride = (width_with_borders + align - 1) / align * align;
  // For example, 1984 samples plus two borders of 32 make 2048, which is already aligned to 64 but
  // a multiple of 1024, so the stride becomes 2112. A 1920-sample plane gives 1984 and stays
  // there.
  if (stride % 1024 == 0) stride += align;
  return stride;
}

lorv_frame_t *frame_new(const frame_config_t *c, int is_recon) {
  // The record starts zeroed so that each "goto fail" below can pass it to frame_delete, whatever
  // has been allocated by then.
  lorv_frame_t *f = calloc_array<lorv_frame_t>(1);
  if (!f) return nullptr;

  // These locals are declared ahead of the first "goto fail" because C++ does not allow a jump
  // past an initialisation in the same scope.
  int luma_width = 16 * c->mb_width;
  int luma_lines = 16 * c->mb_height;
  // The shift needs interlaced to be exactly 0 or 1: 32 rows become 64.
  int pad_v = FRAME_PAD_V << c->interlaced;
  int stride = frame_plane_stride(c->cpu, luma_width + 2 * FRAME_PAD_H);
  int mb_count = c->mb_width * c->mb_height;
  int bframes = c->bframes < 0 ? 0 : c->bframes > LORV_BFRAME_MAX ? LORV_BFRAME_MAX : c->bframes;

  f->is_recon = (uint8_t)is_recon;
  f->orig = f;
  f->csp = c->csp;
  switch (c->csp) {
    case LORV_CSP_NV12:
    case LORV_CSP_NV16:
      f->plane_count = 2;
      // This width counts chroma pairs, not bytes. A row of pairs is as many bytes as a luma row,
      // which is why one stride serves all planes.
      f->width[1] = luma_width / 2;
      f->lines[1] = c->csp == LORV_CSP_NV12 ? luma_lines / 2 : luma_lines;
      break;
    case LORV_CSP_I444:
      f->plane_count = 3;
      f->width[1] = f->width[2] = luma_width;
      f->lines[1] = f->lines[2] = luma_lines;
      break;
    default: goto fail;
  }
  f->width[0] = luma_width;
  f->lines[0] = luma_lines;
  for (int p = 0; p < f->plane_count; p++) f->stride[p] = stride;

  for (int p = 0; p < f->plane_count; p++) {
    bool interleaved = p > 0 && c->csp != LORV_CSP_I444;
    int plane_pad_v = interleaved && c->csp == LORV_CSP_NV12 ? pad_v / 2 : pad_v;
    // For 120 x 68 macroblocks in progressive NV12 with a stride of 1984, the chroma plane has 544
    // lines and 16 border rows on each side, so 1984 * 576 bytes. Its first sample lies 1984 * 16
    // + 32 = 31776 bytes in.
    size_t plane_size = (size_t)stride * (size_t)(f->lines[p] + 2 * plane_pad_v);
    size_t offset = (size_t)stride * (size_t)plane_pad_v + FRAME_PAD_H;
    // Reference luma (and 4:4:4 chroma) also carries the three half-sample planes.
    int count = is_recon && c->subme > 0 && !interleaved ? 4 : 1;
    // The sample planes sit one after another in a single block. Only buffer[p] is ever freed; the
    // filtered pointers and plane[p] point inside it.
    f->buffer[p] = alloc_array<uint8_t>(plane_size * (size_t)count);
    if (!f->buffer[p]) goto fail;
    for (int i = 0; i < count; i++) f->filtered[p][i] = f->buffer[p] + plane_size * (size_t)i + offset;
    f->plane[p] = f->filtered[p][0];
    if (is_recon && c->interlaced) {
      f->buffer_field[p] = alloc_array<uint8_t>(plane_size * (size_t)count);
      if (!f->buffer_field[p]) goto fail;
      for (int i = 0; i < count; i++)
        f->filtered_field[p][i] = f->buffer_field[p] + plane_size * (size_t)i + offset;
      f->plane_field[p] = f->filtered_field[p][0];
    }
  }

  if (is_recon) {
    size_t luma_size = (size_t)stride * (size_t)(luma_lines + 2 * pad_v);
    size_t luma_offset = (size_t)stride * (size_t)pad_v + FRAME_PAD_H;
    // This comparison relies on the exhaustive methods having the highest LORV_ME_ values.
    if (c->me >= LORV_ME_ESA) {
      // 8x8 sums, and a second area of 4x4 sums when 4x4 partitions are searched.
      size_t areas = c->sub8x8_esa ? 2 : 1;
      f->buffer_integral = alloc_array<uint16_t>(luma_size * areas);
      if (!f->buffer_integral) goto fail;
      // The sums get the same offset as luma, so one y * stride + x index reaches a sample and its
      // sum, borders included.
      f->integral = f->buffer_integral + luma_offset;
    }
    // Only list-0 entry 0 and its duplicates are ever weighted: one plane
    // for the reference itself and, with duplicates, one for the duplicate
    // with the lowered offset.
    int weighted = c->weightp >= LORV_WEIGHTP_SMART ? 2 : c->weightp > 0 ? 1 : 0;
    for (int i = 0; i < weighted; i++) {
      f->buffer_weighted[i] = alloc_array<uint8_t>(luma_size);
      if (!f->buffer_weighted[i]) goto fail;
      f->weighted[i] = f->buffer_weighted[i] + luma_offset;
    }

    // The first two arrays are not requested cleared, unlike field and mv16x16, so nothing may
    // count on their starting values.
    f->mb_type = alloc_array<int8_t>((size_t)mb_count);
    f->mb_partition = alloc_array<uint8_t>((size_t)mb_count);
    f->field = calloc_array<uint8_t>((size_t)mb_count);
    f->mv16x16 = calloc_array<int16_t[2]>((size_t)mb_count);
    if (!f->mb_type || !f->mb_partition || !f->field || !f->mv16x16) goto fail;
    // Without B-frames there is no second list, and mv[1] and ref[1] stay null. Each macroblock
    // has 16 vectors and 4 reference indices: 8160 macroblocks take 130560 and 32640 entries.
    for (int l = 0; l < (bframes ? 2 : 1); l++) {
      f->mv[l] = calloc_array<int16_t[2]>(16 * (size_t)mb_count);
      f->ref[l] = alloc_array<int8_t>(4 * (size_t)mb_count);
      if (!f->mv[l] || !f->ref[l]) goto fail;
    }

    if (pthread_mutex_init(&f->mutex, nullptr)) goto fail;
    if (pthread_cond_init(&f->cond, nullptr)) {
      // has_sync is still 0 at this point, so frame_delete would skip the mutex; it has to be
      // destroyed here.
      pthread_mutex_destroy(&f->mutex);
      goto fail;
    }
    f->has_sync = 1;
  }

  for (int r = 0; r < FRAME_RECORD_COUNT; r++) {
    // The detach hook is stored before attach runs, so frame_delete calls it even when that attach
    // failed. A detach hook must therefore cope with a record that is missing or incomplete.
    f->detach[r] = c->records[r].detach;
    if (c->records[r].attach && c->records[r].attach(f, c, is_recon)) goto fail;
  }

  f->poc = -1;
  f->pts = f->reordered_pts = -1;
  f->frame_number = -1;
  f->coded_number = -1;
  f->frame_num = -1;
  f->field_count = -1;
  f->lines_completed = -1;
  f->type = FRAME_TYPE_AUTO;
  return f;

fail:
  frame_delete(f);
  return nullptr;
}

void frame_delete(lorv_frame_t *f) {
  if (!f) return;
  // A duplicate is a copy of another frame's record: the memory and the
  // synchronisation objects it points at belong to that frame.
  if (!f->is_duplicate) {
    for (int p = 0; p < 3; p++) {
      lorv_free(f->buffer[p]);
      lorv_free(f->buffer_field[p]);
    }
    lorv_free(f->buffer_integral);
    for (int i = 0; i < 2; i++) lorv_free(f->buffer_weighted[i]);
    lorv_free(f->mb_type);
    lorv_free(f->mb_partition);
    lorv_free(f->field);
    lorv_free(f->mv16x16);
    for (int l = 0; l < 2; l++) {
      lorv_free(f->mv[l]);
      lorv_free(f->ref[l]);
    }
    // The hooks run while the frame record, its mutex and its condition variable still exist.
    for (int r = 0; r < FRAME_RECORD_COUNT; r++)
      if (f->detach[r]) f->detach[r](f);
    if (f->has_sync) {
      pthread_cond_destroy(&f->cond);
      pthread_mutex_destroy(&f->mutex);
    }
  }
  lorv_free(f);
}

// ---- Picture copy -----------------------------------------------------------

namespace {

// One source plane as the copy reads it: first row and the step to the next
// row (negative for a bottom-up picture).
struct src_plane_t {
  const uint8_t *data;
  intptr_t stride;
};

}  // namespace

int frame_copy_picture(const mc_function_t *mc, const lorv_param_t *param, lorv_frame_t *dst,
                       const lorv_picture_t *src) {
  int csp = src->img.csp & LORV_CSP_MASK;
  // The invalid code is tested by itself because two invalid codes would compare equal. The
  // picture must then match both the encoder's settings and the layout the frame was allocated
  // with.
  if (frame_internal_csp(csp) == LORV_CSP_NONE || frame_internal_csp(csp) != frame_internal_csp(param->csp) ||
      frame_internal_csp(csp) != dst->csp) {
    frame_log(param, LORV_LOG_ERROR, "Invalid input colorspace\n");
    return -1;
  }
  if (src->img.csp & LORV_CSP_HIGH_DEPTH) {
    frame_log(param, LORV_LOG_ERROR,
              "This build of lorv requires 8-bit input. Rebuild to support high depth input.\n");
    return -1;
  }

  int width = param->width, height = param->height;
  // Both shifts rely on the numeric order of the codes: 4:2:0 up to NV12, then 4:2:2 up to NV16,
  // then the rest. A 1920x1080 picture has 960x540 chroma in I420 and 960x1080 in I422. New codes
  // must respect this order.
  int h_shift = csp <= LORV_CSP_NV16 ? 1 : 0;
  int v_shift = csp <= LORV_CSP_NV12 ? 1 : 0;
  int chroma_height = height >> v_shift;
  bool vflip = src->img.csp & LORV_CSP_VFLIP;

  // Source planes of this colour space: index, width in bytes, rows.
  struct {
    int index, bytes, rows;
  } need[3];
  int count;
  int packed = csp == LORV_CSP_BGRA ? 4 : 3;
  switch (csp) {
    case LORV_CSP_I420:
    case LORV_CSP_YV12:
    case LORV_CSP_I422:
    case LORV_CSP_YV16:
    case LORV_CSP_I444:
    case LORV_CSP_YV24: {
      // The YV layouts store V before U. Swapping the indices makes in[1] U and in[2] V for each
      // planar input, so the copies below need no special case.
      bool swap = csp == LORV_CSP_YV12 || csp == LORV_CSP_YV16 || csp == LORV_CSP_YV24;
      need[0] = {0, width, height};
      need[1] = {swap ? 2 : 1, width >> h_shift, chroma_height};
      need[2] = {swap ? 1 : 2, width >> h_shift, chroma_height};
      count = 3;
      break;
    }
    case LORV_CSP_NV12:
    case LORV_CSP_NV16:
      need[0] = {0, width, height};
      // A row of width / 2 interleaved pairs takes width bytes.
      need[1] = {1, width, chroma_height};
      count = 2;
      break;
    default:
      need[0] = {0, width * packed, height};
      count = 1;
      break;
  }

  src_plane_t in[3];
  for (int i = 0; i < count; i++) {
    int stride = src->img.stride[need[i].index];
    // A caller may pass a negative stride, so the size check uses its magnitude. A 1920-pixel BGRA
    // row needs 7680 bytes.
    int abs_stride = stride < 0 ? -stride : stride;
    if (abs_stride < need[i].bytes) {
      frame_log(param, LORV_LOG_ERROR, "Input picture width (%d) is greater than stride (%d)\n", need[i].bytes,
                stride);
      return -1;
    }
    if (!src->img.plane[need[i].index]) {
      frame_log(param, LORV_LOG_ERROR, "Input picture has no plane %d\n", need[i].index);
      return -1;
    }
    in[i].data = src->img.plane[need[i].index];
    in[i].stride = stride;
    // Reading starts at the last row and steps backwards: with 1080 rows and a stride of 1920 the
    // start moves by 1079 * 1920 bytes. With a negative stride both signs turn round and the same
    // code works.
    if (vflip) {
      in[i].data += (intptr_t)(need[i].rows - 1) * stride;
      in[i].stride = -(intptr_t)stride;
    }
  }

  // All refusals lie above this line, so a rejected picture never leaves the frame half changed.
  dst->type = src->type;
  dst->qp_plus_1 = src->qp_plus_1;
  dst->pts = dst->reordered_pts = src->pts;
  dst->param = src->param;
  dst->pic_struct = src->pic_struct;
  dst->extra_sei = src->extra_sei;
  dst->opaque = src->opaque;
  if (param->mb_info) {
    dst->mb_info = src->prop.mb_info;
    dst->mb_info_free = src->prop.mb_info_free;
  } else {
    // Frames are recycled and frame_pop_spare does not clear these two fields, so pointers from an
    // earlier picture would otherwise survive.
    dst->mb_info = nullptr;
    dst->mb_info_free = nullptr;
  }

  uint8_t *const *plane = dst->plane;
  const intptr_t stride[3] = {dst->stride[0], dst->stride[1], dst->stride[2]};
  switch (csp) {
    case LORV_CSP_BGR:
    case LORV_CSP_BGRA:
      // Coded as G, B, R planes (the GBR matrix of Table E-5).
      mc->plane_copy_deinterleave_rgb(plane[1], stride[1], plane[0], stride[0], plane[2], stride[2], in[0].data,
                                      in[0].stride, packed, width, height);
      break;
    case LORV_CSP_RGB:
      // The red and blue destinations trade places compared with BGR, so both orders end up in the
      // same G, B, R planes.
      mc->plane_copy_deinterleave_rgb(plane[2], stride[2], plane[0], stride[0], plane[1], stride[1], in[0].data,
                                      in[0].stride, packed, width, height);
      break;
    case LORV_CSP_NV12:
    case LORV_CSP_NV16:
      mc->plane_copy(plane[0], stride[0], in[0].data, in[0].stride, width, height);
      mc->plane_copy(plane[1], stride[1], in[1].data, in[1].stride, width, chroma_height);
      break;
    case LORV_CSP_I444:
    case LORV_CSP_YV24:
      for (int p = 0; p < 3; p++) mc->plane_copy(plane[p], stride[p], in[p].data, in[p].stride, width, height);
      break;
    default:
      // Planar 4:2:0 and 4:2:2 arrive here. The two chroma planes are woven into one, with the
      // width counted in pairs.
      mc->plane_copy(plane[0], stride[0], in[0].data, in[0].stride, width, height);
      mc->plane_copy_interleave(plane[1], stride[1], in[1].data, in[1].stride, in[2].data, in[2].stride,
                                width >> 1, chroma_height);
      break;
  }
  frame_pad_to_macroblocks(dst, width, height, param->interlaced);
  return 0;
}

void frame_pad_to_macroblocks(lorv_frame_t *f, int width, int height, int interlaced) {
  for (int p = 0; p < f->plane_count; p++) {
    bool interleaved = p > 0 && f->csp != LORV_CSP_I444;
    int h_shift = interleaved ? 1 : 0;
    int v_shift = interleaved && f->csp == LORV_CSP_NV12 ? 1 : 0;
    int sample = interleaved ? 2 : 1;  // bytes repeated as one unit
    int used_width = (width >> h_shift) * sample;
    int used_rows = height >> v_shift;
    int full_width = f->width[p] * sample;
    uint8_t *plane = f->plane[p];
    intptr_t stride = f->stride[p];
    // A one-row picture has no 4:2:0 chroma rows, for example. With nothing to repeat, the copies
    // below would read in front of the plane.
    if (used_width <= 0 || used_rows <= 0) continue;
    for (int y = 0; y < used_rows; y++) {
      uint8_t *row = plane + y * stride;
      // Columns are extended first, because the row copies below take the full padded width and so
      // fill the bottom right corner too.
      for (int x = used_width; x < full_width; x += sample) memcpy(row + x, row + used_width - sample, (size_t)sample);
    }
    // Repeating by field needs a complete pair of rows; an odd or shorter count falls back to the
    // last row.
    bool by_field = interlaced && used_rows >= 2 && !(used_rows & 1);
    for (int y = used_rows; y < f->lines[p]; y++) {
      // With 1080 used rows, row 1080 copies 1078, row 1081 copies 1079 and row 1082 copies 1078
      // again, so each row keeps its parity.
      int from = by_field ? used_rows - 2 + ((y - used_rows) & 1) : used_rows - 1;
      memcpy(plane + y * stride, plane + from * stride, (size_t)full_width);
    }
  }
}

// ---- Frame lists ------------------------------------------------------------

int frame_list_count(lorv_frame_t *const *list) {
  int n = 0;
  while (list[n]) n++;
  return n;
}

void frame_push(lorv_frame_t **list, lorv_frame_t *frame) {
  int n = frame_list_count(list);
  list[n] = frame;
  list[n + 1] = nullptr;
}

lorv_frame_t *frame_pop(lorv_frame_t **list) {
  int n = frame_list_count(list);
  if (!n) return nullptr;
  lorv_frame_t *f = list[n - 1];
  list[n - 1] = nullptr;
  return f;
}

void frame_unshift(lorv_frame_t **list, lorv_frame_t *frame) {
  int n = frame_list_count(list);
  // n + 1 pointers move, so the terminator goes along.
  memmove(list + 1, list, (size_t)(n + 1) * sizeof(*list));
  list[0] = frame;
}

lorv_frame_t *frame_shift(lorv_frame_t **list) { return list[0] ? frame_remove(list, 0) : nullptr; }

lorv_frame_t *frame_remove(lorv_frame_t **list, int i) {
  lorv_frame_t *f = list[i];
  int n = frame_list_count(list);
  assert(i >= 0 && i < n);
  // The n - i pointers include the terminator: removing entry 1 of 5 moves entries 2 to 4 and the
  // null.
  memmove(list + i, list + i + 1, (size_t)(n - i) * sizeof(*list));
  return f;
}

void frame_sort(lorv_frame_t **list, int n, int (*key)(const lorv_frame_t *, const void *), const void *ctx) {
  for (bool swapped = true; swapped;) {
    swapped = false;
    for (int i = 0; i + 1 < n; i++) {
      // The strict comparison leaves equal keys in place; with >= they would swap on each pass and
      // the loop would never end.
      if (key(list[i], ctx) > key(list[i + 1], ctx)) {
        lorv_frame_t *t = list[i];
        list[i] = list[i + 1];
        list[i + 1] = t;
        swapped = true;
      }
    }
  }
}

// ---- Spare frames -------------------------------------------------------------

int frame_pool_init(frame_pool_t *pool, const frame_config_t *config, int spare_input, int spare_recon, int blank,
                    int current) {
  // Clearing first lets frame_pool_close undo an initialisation that stopped at any step.
  memset(pool, 0, sizeof(*pool));
  // The configuration is copied, so hooks must be installed in it before this call; later changes
  // to the caller's copy do not reach the pool.
  pool->config = *config;
  pool->spare_capacity[0] = spare_input;
  pool->spare_capacity[1] = spare_recon;
  pool->blank_capacity = blank;
  pool->current_capacity = current;
  pool->spare[0] = calloc_array<lorv_frame_t *>((size_t)spare_input + 1);
  pool->spare[1] = calloc_array<lorv_frame_t *>((size_t)spare_recon + 1);
  pool->blank = calloc_array<lorv_frame_t *>((size_t)blank + 1);
  pool->current = calloc_array<lorv_frame_t *>((size_t)current + 1);
  // The mutex is created last in the chain, so has_lock is rightly 0 on each failure and the close
  // does not destroy it.
  if (!pool->spare[0] || !pool->spare[1] || !pool->blank || !pool->current || pthread_mutex_init(&pool->lock, nullptr)) {
    frame_pool_close(pool);
    return -1;
  }
  pool->has_lock = 1;
  return 0;
}

// No lock is taken, so other threads must have finished with the pool. The pointers and has_lock
// are reset, so a second call finds no lists and no mutex.
void frame_pool_close(frame_pool_t *pool) {
  for (int k = 0; k < 2; k++) {
    if (!pool->spare[k]) continue;
    for (lorv_frame_t **f = pool->spare[k]; *f; f++) frame_delete(*f);
    lorv_free(pool->spare[k]);
    pool->spare[k] = nullptr;
  }
  if (pool->blank) {
    for (lorv_frame_t **f = pool->blank; *f; f++) frame_delete(*f);
    lorv_free(pool->blank);
    pool->blank = nullptr;
  }
  // Frames decided but never coded: a run that stopped early (a failed
  // write, an interrupt) leaves them here.
  if (pool->current)
    for (lorv_frame_t **f = pool->current; *f; f++) frame_delete(*f);
  lorv_free(pool->current);
  pool->current = nullptr;
  if (pool->has_lock) pthread_mutex_destroy(&pool->lock);
  pool->has_lock = 0;
}

void frame_push_spare(frame_pool_t *pool, lorv_frame_t *frame) {
  if (!frame) return;
  // Duplicates go back through frame_push_blank_spare; in a spare list they would later be handed
  // out as frames with planes of their own.
  assert(!frame->is_duplicate);
  // The count and the list change under one lock, so exactly one of several releasing threads sees
  // zero and returns the frame.
  pthread_mutex_lock(&pool->lock);
  bool unused = drop_holder(frame);
  // A frame the list cannot take (its growth failed) is freed instead of kept.
  bool kept = !unused || list_append(&pool->spare[frame->is_recon], &pool->spare_capacity[frame->is_recon], frame);
  pthread_mutex_unlock(&pool->lock);
  // Deleting after the unlock is possible because the count is zero and the frame is in no list.
  if (!kept) frame_delete(frame);
}

lorv_frame_t *frame_pop_spare(frame_pool_t *pool, int is_recon) {
  pthread_mutex_lock(&pool->lock);
  lorv_frame_t *f = frame_pop(pool->spare[is_recon]);
  pthread_mutex_unlock(&pool->lock);
  // The allocation happens outside the lock, so other threads are not held up by it.
  if (!f) f = frame_new(&pool->config, is_recon);
  if (!f) return nullptr;
  // Only a few fields are prepared. A recycled frame keeps its old numbers, type and timestamps,
  // while a new one has the defaults of frame_new, so the caller must set what it reads.
  f->last_minigop_bframe = 0;
  f->reference_count = 1;
  f->keyframe_flag = 0;
  f->corrupt = 0;
  for (int i = 0; i < LORV_REF_MAX; i++)
    for (int p = 0; p < 3; p++) mc_weight_none(&f->weight[i][p]);
  // These hooks run for new frames as well, right after their attach.
  for (int r = 0; r < FRAME_RECORD_COUNT; r++)
    if (pool->config.records[r].reset) pool->config.records[r].reset(f);
  return f;
}

void frame_hold(frame_pool_t *pool, lorv_frame_t *frame) {
  pthread_mutex_lock(&pool->lock);
  // The caller needs an existing hold to rely on: at zero the frame may already be in a spare list
  // or deleted.
  frame->reference_count++;
  pthread_mutex_unlock(&pool->lock);
}

void frame_push_blank_spare(frame_pool_t *pool, lorv_frame_t *frame) {
  if (!frame) return;
  pthread_mutex_lock(&pool->lock);
  bool unused = drop_holder(frame);
  bool kept = !unused || list_append(&pool->blank, &pool->blank_capacity, frame);
  pthread_mutex_unlock(&pool->lock);
  if (!kept) frame_delete(frame);
}

// The reference count is not set here. It is 0 in a new or returned record, so the caller must
// raise it before frame_push_blank_spare, where drop_holder asserts that it is positive.
lorv_frame_t *frame_pop_blank_spare(frame_pool_t *pool) {
  pthread_mutex_lock(&pool->lock);
  lorv_frame_t *f = frame_pop(pool->blank);
  pthread_mutex_unlock(&pool->lock);
  if (!f) {
    f = calloc_array<lorv_frame_t>(1);
    if (!f) return nullptr;
    // A blank record owns nothing; it only ever holds copies of other records.
    f->is_duplicate = 1;
    f->orig = f;
  }
  return f;
}
