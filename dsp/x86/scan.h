// Coefficient scans: the x86 upgrades of the tables, one per instruction-set level.
#pragma once
#include "dsp/scan.h"

// Overwrites the entries it has forms for, in both sets; scan_init calls it
// when the capability word has SSSE3.
void scan_init_ssse3(scan_function_t *progressive, scan_function_t *interlaced);
