// The optional input modules, looked up as weak symbols: a module that is
// linked in (the build forces its object in when its source defines it) is
// used, one that is not leaves the address null.
#include "frontend/input_modules.h"

extern "C" {
// Read-ahead on a worker thread; declared here until input/input.h has it.
extern cli_input_t thread_input;
}

#pragma weak avs_input
#pragma weak timecode_input
#pragma weak thread_input

cli_input_t *cli_avs_module(void) { return &avs_input; }
cli_input_t *cli_timecode_module(void) { return &timecode_input; }
cli_input_t *cli_thread_module(void) { return &thread_input; }
