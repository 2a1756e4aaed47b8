// AVCDecoderConfigurationRecord of one SPS and one PPS.
#include "output/avcc.h"

#include <string.h>

#include "base/log.h"
#include "base/mem.h"

int avcc_build(const lorv_nal_t *p_nal, uint8_t **p_out, const char *module) {
  *p_out = NULL;
  int sps_size = p_nal[0].payload_size - 4;
  int pps_size = p_nal[1].payload_size - 4;
  // The SPS must hold its header byte, profile, constraint flags and level;
  // both sizes are stored in 16 bits.
  if (sps_size < 4 || sps_size > 0xffff || pps_size < 1 || pps_size > 0xffff) {
    lorv_cli_log(module, 0, "invalid parameter sets (SPS %d bytes, PPS %d bytes)\n", sps_size, pps_size);
    return -1;
  }
  const uint8_t *sps = p_nal[0].payload + 4;
  const uint8_t *pps = p_nal[1].payload + 4;

  int size = 11 + sps_size + pps_size;
  uint8_t *p = (uint8_t *)lorv_malloc(size);
  if (!p) return -1;
  uint8_t *q = p;
  *q++ = 1;       // configurationVersion
  *q++ = sps[1];  // AVCProfileIndication
  *q++ = sps[2];  // profile_compatibility
  *q++ = sps[3];  // AVCLevelIndication
  *q++ = 0xff;    // lengthSizeMinusOne = 3: 4-byte NAL sizes
  *q++ = 0xe1;    // one SPS
  *q++ = (uint8_t)(sps_size >> 8);
  *q++ = (uint8_t)sps_size;
  memcpy(q, sps, sps_size);
  q += sps_size;
  *q++ = 1;  // one PPS
  *q++ = (uint8_t)(pps_size >> 8);
  *q++ = (uint8_t)pps_size;
  memcpy(q, pps, pps_size);
  *p_out = p;
  return size;
}
