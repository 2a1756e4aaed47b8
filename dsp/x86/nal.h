// NAL escaping: the x86 forms of the emulation-prevention routine.
#pragma once
#include <stdint.h>

// As nal_escape_c (core/nal.h): the same output for any input.
uint8_t *nal_escape_sse2(uint8_t *dst, const uint8_t *src, const uint8_t *end);
