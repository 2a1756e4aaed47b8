// The input modules that wrap or stand beside the file readers.
#include "frontend/input_modules.h"

cli_input_t *cli_avs_module(void) { return &avs_input; }
cli_input_t *cli_timecode_module(void) { return &timecode_input; }
// Read-ahead on a worker thread needs the threading layer; until it exists
// the input is read on the main thread.
cli_input_t *cli_thread_module(void) { return nullptr; }
