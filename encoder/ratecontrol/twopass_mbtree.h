// The macroblock-tree companion of the statistics file: the QP offsets a first pass's tree gave its reference frames, written beside the statistics and read back by later passes instead of running the tree.
#pragma once
#include "core/frame.h"
#include "encoder/ratecontrol/ratecontrol.h"

// Opens the file of the statistics read (their name + ".mbtree"). 0, or -1
// after logging.
int mbtree_stats_open_read(ratecontrol_t *rc);
// Opens the file written (the statistics' name + ".mbtree.temp"). 0, or -1
// after logging.
int mbtree_stats_open_write(ratecontrol_t *rc);
// The record of a coded frame of statistics type `type` (I i P B b; nothing
// for the B-frames nothing refers to) from fenc's offsets. 0, or -1 when the
// file could not be written.
int mbtree_stats_write(ratecontrol_t *rc, const lorv_frame_t *fenc, char type);
// The offsets of input frame `f` (display order) from the file; with
// `have_lowres` the lookahead's weights follow them. 1 when the frame was
// no reference in the first pass (or lies beyond it): it takes the AQ pass
// instead. -1 after logging when the file is short or out of step.
int mbtree_stats_read(ratecontrol_t *rc, lorv_frame_t *f, int have_lowres);
// Closes both files; with `keep` the written one takes its final name.
void mbtree_stats_close(ratecontrol_t *rc, int keep);
