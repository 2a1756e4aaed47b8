// Checking mode: every table entry with a vector form runs beside its portable form, and a difference aborts.
#pragma once
#include "core/nal.h"
#include "dsp/dct.h"
#include "dsp/deblock.h"
#include "dsp/mc.h"
#include "dsp/pixel.h"
#include "dsp/predict.h"
#include "dsp/quant.h"
#include "dsp/scan.h"

// Nonzero when the build has the mode (CMake option LORV_DSP_CHECK) and the
// environment variable LORV_CHECK_DSP is set to something other than "0".
int dsp_check_enabled(void);

// Called at encoder open right after a table is filled, before anything
// copies its entries: each entry whose form differs from the portable one
// is replaced by a wrapper that runs both forms on the same inputs (outputs
// of the portable run are set aside and the outputs restored, so in-place
// entries see the same data), compares results and written memory, and
// returns the vector form's. A difference prints the entry's name and
// aborts. The wrappers read process-wide copies of the tables: with several
// encoders of different capability words in one process they check the
// forms of the last one opened, which still return the portable results.
void dsp_check_pixel(pixel_metric_table_t *t);
void dsp_check_predict(intra_predict_table_t *t);
void dsp_check_mc(mc_function_t *t);
void dsp_check_dct(dct_function_t *t);
// Before deblock_select_chroma, which copies the chroma entries.
void dsp_check_deblock(deblock_function_t *t);
void dsp_check_quant(quant_function_t *t);
// Both scan sets, the frame (progressive) and the field (interlaced) one.
void dsp_check_scan(scan_function_t *progressive, scan_function_t *interlaced);
void dsp_check_nal(nal_func_t *t);
