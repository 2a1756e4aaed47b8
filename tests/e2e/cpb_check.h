// An independent check of an Annex B stream against the hypothetical reference decoder of H.264 Annex C: the CPB arrival and removal schedule of its NAL HRD parameters, buffering periods and picture timing.
#pragma once
#include <string>
#include <vector>

struct cpb_report {
  bool ok = false;
  std::string error;        // the first fault found
  int access_units = 0;
  bool cbr = false;
  double bit_rate = 0;      // bit/s from the SPS
  double cpb_size = 0;      // bits from the SPS
  double min_fullness = 0;  // lowest CPB level right after a removal, bits
  double max_fullness = 0;  // highest CPB level right before a removal, bits
  double bits = 0;          // of every access unit, filler included
  double seconds = 0;       // removal time of the last access unit minus that of the first
  int filler_units = 0;
};

// Runs the schedule of C.1 over the access units of `stream` (type II
// bitstream: every byte of the byte stream counts). Fails on a missing HRD,
// buffering period or picture timing, on underflow (an access unit not
// fully arrived when it is removed), overflow (more bits in the CPB than it
// holds), and on values that contradict each other (an initial removal delay
// longer than the buffer, CBR arrival that is not continuous).
cpb_report cpb_check(const std::string &stream);
