// CABAC code tables: the standard's initialisation values and state tables as constants, and the tables built from them at open.
#pragma once
#include <stdint.h>

// Contexts of clause 9.3.1.1: 0..459, plus 460..1023 for 4:4:4's Cb and Cr
// residual contexts.
enum { CABAC_CONTEXT_COUNT = 1024, CABAC_CONTEXT_COUNT_420 = 460 };

// (m, n) of every context for I slices and for P/B slices with
// cabac_init_idc 0, 1, 2 (Tables 9-12 to 9-33). Rows the standard leaves
// empty hold 0, 0.
extern const int8_t cabac_init_mn[CABAC_CONTEXT_COUNT][4][2];
// rangeTabLPS[pStateIdx][qCodIRangeIdx] (Table 9-44).
extern const uint8_t cabac_range_lps_std[64][4];
// transIdxLPS, transIdxMPS by pStateIdx (Table 9-45).
extern const uint8_t cabac_trans_std[64][2];

// ---- Built at open (cabac_init) ---------------------------------------------
// A context state byte is (63 - pStateIdx) * 2 + valMPS: 0/1 is the most
// skewed state, 126/127 the equiprobable one.

// Context bytes of every model (0: I slices, 1..3: P/B with cabac_init_idc
// 0..2) and slice QP 0..51.
extern uint8_t cabac_contexts[4][52][CABAC_CONTEXT_COUNT];
// rangeTabLPS by (state byte >> 1) and (range >> 6) & 3.
extern uint8_t cabac_range_lps[64][4];
// Next state byte after coding bin b in a state byte.
extern uint8_t cabac_transition[128][2];
// Left shifts that bring a range (indexed by range >> 3) back to 256 or more.
extern const uint8_t cabac_renorm_shift[64];
// Cost in 1/256 bit of coding bin b in state s, at index s ^ b: even entries
// are MPS costs, odd entries LPS costs.
extern uint16_t cabac_entropy[128];

// Rate-distortion tables of the level part of a residual coefficient: for a
// unary prefix p (0..14, the magnitude minus 1 cut at 14) from a starting
// state of the greater-than-one context, the cost of its bins plus the sign
// (256), and the state it leaves; the same for five one-bins.
extern uint16_t cabac_size_unary[15][128];
extern uint8_t cabac_transition_unary[15][128];
extern uint16_t cabac_size_5ones[128];
extern uint8_t cabac_transition_5ones[128];
