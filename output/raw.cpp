// Raw writer: the Annex B byte stream exactly as the encoder produced it.
#include <stdio.h>

#include "output/output.h"
#include "output/output_file.h"

static const char *const MODULE = "raw";

static int open_file(const char *psz_filename, hnd_t *p_handle, cli_output_opt_t *) {
  *p_handle = NULL;
  // Write-only: opened for reading too, a FIFO would count its writer as a
  // reader and a write after the real reader left would block for ever.
  FILE *f = output_open(psz_filename, "wb");
  if (!f) return -1;
  *p_handle = f;
  return 0;
}

static int set_param(hnd_t, const lorv_param_t *) { return 0; }

static int write_headers(hnd_t handle, const lorv_nal_t *p_nal) {
  // SPS, PPS and SEI lie back to back from the first payload.
  int size = p_nal[0].payload_size + p_nal[1].payload_size + p_nal[2].payload_size;
  if (output_write((FILE *)handle, p_nal[0].payload, size, MODULE) < 0) return -1;
  return size;
}

static int write_frame(hnd_t handle, const uint8_t *p_nalu, int i_size, const lorv_picture_t *) {
  if (output_write((FILE *)handle, p_nalu, i_size, MODULE) < 0) return -1;
  return i_size;
}

static int close_file(hnd_t handle, int64_t, int64_t) { return output_close((FILE *)handle, MODULE); }

const cli_output_t raw_output = {open_file, set_param, write_headers, write_frame, close_file};
