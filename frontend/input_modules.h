// The optional input modules (AviSynth, timecode file, threaded read-ahead),
// or null where the program was built without them.
#pragma once
#include "input/input.h"

#ifdef __cplusplus
extern "C" {
#endif

cli_input_t *cli_avs_module(void);
cli_input_t *cli_timecode_module(void);
cli_input_t *cli_thread_module(void);

#ifdef __cplusplus
}
#endif
