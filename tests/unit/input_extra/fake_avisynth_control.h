// What the fake AviSynth library (tests/fakes/fake_avisynth.cpp) and its tests share: the frame contents and layout it serves and the calls that inspect it.
//
// The fake builds a clip from the text of the script (Import) or of the
// source file (a source function), one directive a line:
//   clip CSP W H [frames=N] [fps=N/D] [fieldbased] [tff] [bff] [tag=N]
//                      CSP: YV12 I420 YV16 YV24 RGB24 RGB32 YUY2 Y8
//                      (default: clip YV12 16 8 frames=3 fps=25/1)
//   novideo            the clip has no video (width 0)
//   result int|string  Import or the source function returns that instead of a clip
//   import_error TEXT  Import returns an error value with TEXT
//   mtmode N           GetMTMode returns N (otherwise it is an error: no such function)
//   weave_error        Weave returns an error
//   convert_error      every ConvertTo* returns an error
//   coloryuv_error T   ColorYUV returns an error with T
//   frame_error N T    after avs_get_frame(N) the clip's error is T (the frame is still returned)
//   null_frame N       avs_get_frame(N) returns null without an error
// Every filter applied (Weave, ConvertTo*, ColorYUV, Distributor) makes a
// new clip with the tag of its source plus one, so frame contents show
// which clip was read.
//
// Read when the script environment is created:
//   FAKE_AVS_VERSION    "2.6" (default) or another number: VersionNumber
//                       returns that float; "int:N" an int; "error:T" an
//                       error; "string" a string; "missing" no such function
//   FAKE_AVS_ENV_ERROR  avs_get_error returns this text
//   FAKE_AVS_NO_ENV     avs_create_script_environment returns null
//   FAKE_AVS_SOURCES    "Name:ok,Name:fail,...": the source functions that
//                       exist and whether they open the file; none otherwise
#pragma once
#include <stdint.h>

// Sample x (byte index within the row) of row y of plane p (0 Y or the only
// plane, 1 U, 2 V) of frame n of a clip with the given tag.
static inline uint8_t fake_avs_sample(int tag, int n, int p, int x, int y) {
  // Unsigned: only the low byte counts, and scripts may name any tag or frame.
  return (uint8_t)((unsigned)tag * 101 + (unsigned)n * 31 + (unsigned)p * 67 + (unsigned)y * 13 + (unsigned)x * 3);
}

// Pitch of a plane whose rows are `row_size` bytes long: never the row size
// itself, and different for planes of different widths, so that a reader
// that ignores the pitch, or takes another plane's, reads the wrong bytes.
static inline int fake_avs_pitch(int row_size) { return 2 * row_size + 16; }

extern "C" {
typedef void (*fake_avs_reset_func)(void);
// One line per call: "exists Name" for avs_function_exists, and
// "Name(arg, name=arg, ...)" for avs_invoke (clips print as "clip", strings
// in double quotes, bools as true/false).
typedef const char *(*fake_avs_calls_func)(void);
// Objects still alive: clips (filters' results), clip handles
// (avs_take_clip), frames, script environments.
typedef void (*fake_avs_live_func)(int *clips, int *clip_handles, int *frames, int *envs);
}
