// Pure rules of the start-up sequence, kept apart for testing.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Writer name for an output file and --muxer name: the file's extension in
// automatic mode (the whole name without a '.'), else the muxer name.
const char *cli_output_module_name(const char *filename, const char *muxer);

// Reference count lowered until ref frames of width x height fit the DPB of
// level_idc (never below 1); unchanged when no level row matches.
int cli_limit_refs_to_level(int ref, int level_idc, int width, int height);

// Frames to encode: --frames when it is positive and below what the input
// has after the seek (or the input length is unknown), else the rest of
// the input (0 = unknown).
int cli_frame_total(int num_frames, int seek, int user_frames);

#ifdef __cplusplus
}
#endif
