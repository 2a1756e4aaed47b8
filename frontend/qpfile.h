// The --qpfile reader: forced frame types and quantisers for chosen frames.
#pragma once
#include <stdio.h>

// Reads the entries of a qpfile up to input frame `frame` (entries must be in
// increasing frame order; entries of frames never requested are passed
// over). Lines are "<frame> <type> [<qp>]" with type one of I i K P B b and
// qp -1..69 (-1 = automatic). Stores the frame type (FRAME_TYPE_* value, 0 =
// automatic) and qp + 1 (0 = automatic) for `frame`. An entry of a later
// frame is left unread for its own frame. Returns 0, or -1 when the entry of
// `frame` cannot be parsed.
int qpfile_read_frame(FILE *f, int frame, int *type, int *qp_plus_1);
