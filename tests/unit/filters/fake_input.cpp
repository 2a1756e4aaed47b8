// The scripted input module under the filter tests.
#include "tests/unit/filters/filter_fixture.h"

// One shared object both scripts the input and records what the chain asks of it; the functions
// below reach it through the handle, and SetUp replaces it for a fresh start.
fake_source_t fake_source;

namespace {

int read_frame(cli_pic_t *pic, hnd_t handle, int n) {
  fake_source_t *s = (fake_source_t *)handle;
  // Logged before the range check, so a read past the end counts too.
  s->reads.push_back(n);
  if (n >= s->frames) return -1;
  for (int p = 0; p < pic->img.planes; p++) {
    uint64_t size = cli_pic_plane_size(pic->img.csp, pic->img.width, pic->img.height, p);
    for (uint64_t i = 0; i < size; i++) pic->img.plane[p][i] = sample_value(n, p, (int)i);
  }
  if (s->fill) s->fill(pic, n);
  pic->pts = n < (int)s->pts.size() ? s->pts[n] : n;
  pic->duration = n < (int)s->durations.size() ? s->durations[n] : 0;
  return 0;
}

int release_frame(cli_pic_t *, hnd_t handle) {
  ((fake_source_t *)handle)->releases++;
  return 0;
}

int close_file(hnd_t handle) {
  ((fake_source_t *)handle)->closed++;
  return 0;
}

}  // namespace

const cli_input_t fake_input = {nullptr, cli_pic_alloc, read_frame, release_frame, cli_pic_clean, close_file};
