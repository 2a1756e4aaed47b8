// Set-up of the function tables and quantiser tables the encoder owns, and the reference-row preparation, behind plain arguments.
#pragma once
#include <stdint.h>

#include "api/lorv.h"

struct mc_function_t;
struct quant_tables_t;

// A motion-compensation table for `cpu` with the chroma entries of
// chroma_format (1, 2, 3), or null after an allocation failure.
struct mc_function_t *glue_mc_new(uint32_t cpu, int chroma_format);
void glue_mc_free(struct mc_function_t *mc);

// The quantiser tables of the eight scaling lists of the PPS (4x4 intra
// luma, inter luma, intra chroma, inter chroma, then the same for 8x8; the
// 8x8 chroma ones only read in 4:4:4), narrowing param->qpmin/qpmax. 0 or -1.
int glue_quant_tables_init(struct quant_tables_t **out, lorv_param_t *param, const uint8_t *const lists[8],
                           int chroma444, int lossless, int profile_idc, const uint8_t *chroma_qp);
void glue_quant_tables_free(struct quant_tables_t *tables);

// One plane of a reference picture for glue_prepare_rows.
typedef struct glue_plane_t {
  uint8_t *pix;        // sample (0, 0)
  uint8_t *hpel[3];    // half-sample planes, or null
  intptr_t stride;
  int width, height;   // bytes, rows (whole macroblocks)
  int pad_x, pad_y;
  int v_shift;
  int pair;            // 2 for interleaved U,V
} glue_plane_t;

// Border expansion and half-sample planes of a reference plane once the
// macroblock rows above mb_y are final (see mc_prepare_rows).
void glue_prepare_rows(const struct mc_function_t *mc, const glue_plane_t *plane, int mb_y, int band_start,
                       int band_end, int16_t *buf);

// Scratch values glue_prepare_rows needs for a plane `width` bytes wide.
int glue_prepare_rows_scratch(int width);
