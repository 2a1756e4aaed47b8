// FLV byte buffer.
#include "output/flv_bytestream.h"

#include <string.h>

#include "base/log.h"
#include "base/mem.h"
#include "output/output_file.h"

// Every put function ends in flv_append_data, which grows one memory block on demand and copies to
// its end. Failures are not returned by the puts but kept in a sticky flag that flv_flush_data
// reports, so a caller can build a whole tag and check once. Sizes known only afterwards are
// patched in memory through flv_rewrite_amf_be24, which must happen before the flush that empties
// the buffer.
uint64_t flv_dbl2int(double value) {
  uint64_t u;
  memcpy(&u, &value, 8);
  return u;
}

flv_buffer *flv_create_writer(const char *filename) {
  flv_buffer *c = (flv_buffer *)lorv_calloc(sizeof(*c));
  if (!c) return NULL;
  c->fp = output_open(filename, "wb");
  if (!c->fp) {
    lorv_free(c);
    return NULL;
  }
  return c;
}

void flv_destroy_writer(flv_buffer *c) {
  if (!c) return;
  lorv_free(c->data);
  lorv_free(c);
}

// Capacity: the first power of two of at least 16 that fits.
static int flv_grow(flv_buffer *c, unsigned size) {
  // Summed in 64 bits, since d_cur + size could wrap in 32 and pass for a small request.
  uint64_t need = (uint64_t)c->d_cur + size;
  if (need <= c->d_max) return 0;
  uint64_t dn = 16;
  while (dn < need) dn *= 2;
  // A need of 17 bytes gives 32. The cap is 2^31 because the next power, 2^32, would become 0 when
  // stored in d_max.
  if (dn > 0x80000000u) {
    lorv_cli_log("flv", 0, "output buffer of %llu bytes is too large\n", (unsigned long long)need);
    return -1;
  }
  uint8_t *p = (uint8_t *)lorv_malloc((size_t)dn);
  if (!p) return -1;
  if (c->d_cur) memcpy(p, c->data, c->d_cur);
  lorv_free(c->data);
  c->data = p;
  c->d_max = (unsigned)dn;
  return 0;
}

void flv_append_data(flv_buffer *c, const uint8_t *data, unsigned size) {
  if (c->failed) return;
  if (flv_grow(c, size) < 0) {
    c->failed = 1;
    return;
  }
  if (size) memcpy(c->data + c->d_cur, data, size);
  c->d_cur += size;
}

void flv_put_byte(flv_buffer *c, uint8_t b) { flv_append_data(c, &b, 1); }

void flv_put_be16(flv_buffer *c, uint16_t val) {
  uint8_t b[2] = {(uint8_t)(val >> 8), (uint8_t)val};
  flv_append_data(c, b, 2);
}

void flv_put_be24(flv_buffer *c, uint32_t val) {
  uint8_t b[3] = {(uint8_t)(val >> 16), (uint8_t)(val >> 8), (uint8_t)val};
  flv_append_data(c, b, 3);
}

void flv_put_be32(flv_buffer *c, uint32_t val) {
  uint8_t b[4] = {(uint8_t)(val >> 24), (uint8_t)(val >> 16), (uint8_t)(val >> 8), (uint8_t)val};
  flv_append_data(c, b, 4);
}

void flv_put_be64(flv_buffer *c, uint64_t val) {
  flv_put_be32(c, (uint32_t)(val >> 32));
  flv_put_be32(c, (uint32_t)val);
}

void flv_put_amf_string(flv_buffer *c, const char *str) {
  uint16_t len = (uint16_t)strlen(str);
  flv_put_be16(c, len);
  flv_append_data(c, (const uint8_t *)str, len);
}

void flv_put_amf_double(flv_buffer *c, double d) {
  flv_put_byte(c, AMF_DATA_TYPE_NUMBER);
  flv_put_be64(c, flv_dbl2int(d));
}

void flv_rewrite_amf_be24(flv_buffer *c, unsigned val, unsigned pos) {
  // `pos` counts from the start of the unflushed data, so bytes already flushed are out of reach.
  if (c->failed || pos + 3 > c->d_cur) return;
  c->data[pos] = (uint8_t)(val >> 16);
  c->data[pos + 1] = (uint8_t)(val >> 8);
  c->data[pos + 2] = (uint8_t)val;
}

int flv_flush_data(flv_buffer *c) {
  if (c->failed) {
    c->d_cur = 0;
    return -1;
  }
  if (output_write(c->fp, c->data, c->d_cur, "flv") < 0) {
    c->failed = 1;
    c->d_cur = 0;
    return -1;
  }
  // Counted only after a successful write, so d_total + d_cur stays the file offset of the next
  // appended byte.
  c->d_total += c->d_cur;
  c->d_cur = 0;
  return 0;
}
