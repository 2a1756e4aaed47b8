// Set-up of the function tables and quantiser tables the encoder owns, and the reference-row preparation, behind plain arguments.
#pragma once
#include <stdint.h>

#include "api/lorv.h"

struct mc_function_t;
struct quant_tables_t;

// A motion-compensation table for `cpu` with the chroma entries of
// chroma_format (1, 2, 3), or null after an allocation failure.
struct mc_function_t *tables_mc_new(uint32_t cpu, int chroma_format);
void tables_mc_free(struct mc_function_t *mc);

// The quantiser tables of the eight scaling lists of the PPS (4x4 intra
// luma, inter luma, intra chroma, inter chroma, then the same for 8x8; the
// 8x8 chroma ones only read in 4:4:4), narrowing param->qpmin/qpmax. 0 or -1.
int tables_quant_init(struct quant_tables_t **out, lorv_param_t *param, const uint8_t *const lists[8],
                           int chroma444, int lossless, int profile_idc, const uint8_t *chroma_qp);
void tables_quant_free(struct quant_tables_t *tables);

// One plane of a reference picture for prepare_reference_rows.
typedef struct reference_rows_plane_t {
  uint8_t *pix;        // sample (0, 0)
  uint8_t *hpel[3];    // half-sample planes, or null
  intptr_t stride;
  int width, height;   // bytes, rows (whole macroblocks)
  int pad_x, pad_y;
  int v_shift;
  int pair;            // 2 for interleaved U,V
} reference_rows_plane_t;

// Border expansion and half-sample planes of a reference plane once the
// macroblock rows above mb_y are final (see mc_prepare_rows).
void prepare_reference_rows(const struct mc_function_t *mc, const reference_rows_plane_t *plane, int mb_y, int band_start,
                       int band_end, int16_t *buf);

// Scratch values prepare_reference_rows needs for a plane `width` bytes wide.
int prepare_reference_rows_scratch(int width);
