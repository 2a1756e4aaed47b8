// The input modules beside the file readers (AviSynth, timecode file, threaded read-ahead);
// a module this build lacks is null.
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
