// The input modules that wrap or stand beside the file readers.
#include "frontend/input_modules.h"

cli_input_t *cli_avs_module(void) { return &avs_input; }
cli_input_t *cli_timecode_module(void) { return &timecode_input; }
cli_input_t *cli_thread_module(void) { return &thread_input; }
