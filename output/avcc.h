// AVCDecoderConfigurationRecord (ISO/IEC 14496-15 5.2.4.1) shared by the Matroska and FLV writers.
#pragma once

#include <stdint.h>

#include "api/lorv.h"

// Builds the record from p_nal[0] (SPS) and p_nal[1] (PPS), both with
// their 4-byte length prefix, which the record leaves out. On success
// stores a lorv_malloc block in *p_out (the caller frees it) and returns
// its size, 11 + SPS size + PPS size. Logs with `module` and returns -1
// when a unit is too short or too long for the record.
int avcc_build(const lorv_nal_t *p_nal, uint8_t **p_out, const char *module);
