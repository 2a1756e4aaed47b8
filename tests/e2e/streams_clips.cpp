// Synthetic YUV4MPEG2 clips for the stream tests.
#include "tests/e2e/streams_clips.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

uint8_t clamp8(int v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); }

// A fixed pseudo-random sequence (64-bit LCG).
struct lcg_t {
  // The state advances modulo 2^64, so a given seed yields the same numbers on every platform.
  // Tests that compare two encodes byte for byte rely on this.
  uint64_t s;
  uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of an LCG with a power-of-two modulus repeat after short periods, so only the
    // top 31 bits are returned; callers can then take small remainders.
    return (uint32_t)(s >> 33);
  }
};

// Sample of plane p at (x, y) of frame f; chroma coordinates are in chroma
// samples, `sx`, `sy` scale them to luma positions.
int sample(clip_kind kind, int p, int x, int y, int f, int sx, int sy, lcg_t &rng) {
  int lx = x * sx, ly = y * sy;
  switch (kind) {
    case clip_kind::texture: {
      // Diagonal stripes and a checker that move right and down.
      int u = lx + 2 * f, v = ly + f;
      // For example, u = 7 and v = 10 give stripe 2 + 2 = 4, so 72, plus 40 for the checker: s =
      // 112, luma 152. The largest s is 166, which keeps luma at 206 or below.
      int s = ((u / 3 + v / 5) & 7) * 18 + (((u >> 2) ^ (v >> 2)) & 1) * 40;
      return p == 0 ? 40 + s : p == 1 ? 128 + (s >> 2) - 30 : 100 + ((u * 3 + v) & 31);
    }
    case clip_kind::gradient:
      // Luma stays within 16..235 and jumps back at each wrap, which gives the ramp hard edges.
      // The last plane does not depend on f, so it is the same in every frame.
      return p == 0 ? 16 + (lx * 3 + ly * 2 + f * 5) % 220 : p == 1 ? 64 + (ly + f) % 128 : 200 - (lx % 150);
    case clip_kind::noise: return (int)(rng.next() % 256);
    case clip_kind::scenecut:
      // Half the frames flat with soft shapes, the rest a different busy scene.
      if (f < 3) return p == 0 ? 60 + ((lx - 20) * (lx - 20) + (ly - 10) * (ly - 10)) / 40 % 120 : 110 + p * 10;
      return p == 0 ? 200 - ((lx * 7) ^ (ly * 5)) % 150 : 60 + ((lx + ly) & 63);
    case clip_kind::pan: {
      // A large textured field moving 7 samples per frame to the left.
      int u = lx + 7 * f, v = ly + 3 * f;
      // The hash depends on the shifted position alone, so the grain travels with the field and
      // motion search can find it again. Unsigned products wrap, where signed ones would overflow.
      uint32_t h = ((uint32_t)u * 73856093u) ^ ((uint32_t)v * 19349663u) ^ ((uint32_t)(u >> 3) * 83492791u);
      int smooth = ((u >> 3) + (v >> 3)) * 13;
      return p == 0 ? (smooth + (int)(h & 31)) & 255 : 96 + p * 20 + ((u >> 2) & 15);
    }
    case clip_kind::step: return p == 0 ? (lx < 16 ? 0 : 255) : 128;
    // One-sample checker: large equal levels in every block, many bins for
    // few bytes.
    case clip_kind::checker: return p == 0 ? ((lx + ly) & 1 ? 235 : 16) : 128;
    case clip_kind::woven:
      // Each field is a picture at its own instant: row 5 of frame 3 is row 4 of the pan at time
      // 7, row 4 is the texture at time 6. The recursion ends there, as neither of those kinds
      // calls back.
      return sample((y & 1) ? clip_kind::pan : clip_kind::texture, p, x, y >> 1 << 1, 2 * f + (y & 1), sx, sy, rng);
    case clip_kind::patchwork:
    case clip_kind::speckled: break;  // made from the camera clip
    case clip_kind::combing: {
      // The top field sees the edge at 6 f + 10, the bottom field half a
      // frame later.
      int edge = 6 * f + 10 + 3 * (y & 1);
      int base = ((lx >> 3) + (ly >> 3)) & 1 ? 90 : 110;
      return p == 0 ? (lx < edge ? 220 : base) : p == 1 ? (lx < edge ? 90 : 128) : 128 + ((lx >> 4) & 7);
    }
  }
  return 128;
}

}  // namespace

clip_t make_clip(clip_kind kind, int width, int height, int frames, int chroma_format) {
  clip_t c;
  c.width = width;
  c.height = height;
  c.chroma_format = chroma_format;
  // The seed leaves out kind and frame count, so a longer noise clip starts with the same frames
  // as a shorter one. The generator runs on across frames, which makes each one different.
  lcg_t rng{0x5eedu + (uint64_t)width * 131 + (uint64_t)height};
  const int cw = c.chroma_width(), ch = c.chroma_height();
  const int sx = chroma_format == 3 ? 1 : 2, sy = chroma_format == 1 ? 2 : 1;
  for (int f = 0; f < frames; f++) {
    std::vector<uint8_t> buf;
    buf.reserve(c.frame_bytes());
    for (int y = 0; y < height; y++)
      for (int x = 0; x < width; x++) buf.push_back(clamp8(sample(kind, 0, x, y, f, 1, 1, rng)));
    // Whole planes follow each other without padding; the weaving and upsampling functions compute
    // their offsets from this layout.
    for (int p = 1; p < 3; p++)
      for (int y = 0; y < ch; y++)
        for (int x = 0; x < cw; x++) buf.push_back(clamp8(sample(kind, p, x, y, f, sx, sy, rng)));
    c.frames.push_back(std::move(buf));
  }
  return c;
}

std::string clip_y4m(const clip_t &clip) {
  const char *tag = clip.chroma_format == 3 ? "C444" : clip.chroma_format == 2 ? "C422" : "C420jpeg";
  std::string s = "YUV4MPEG2 W" + std::to_string(clip.width) + " H" + std::to_string(clip.height) +
                  " F25:1 Ip A1:1 " + tag + "\n";
  for (const auto &f : clip.frames) {
    s += "FRAME\n";
    s.append((const char *)f.data(), f.size());
  }
  return s;
}

// A file that cannot be opened or parsed gives a clip without frames, which callers must check
// for. The header's colour tag is not looked at.
clip_t read_y4m_420(const std::string &path, int max_frames) {
  clip_t c;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return c;
  char header[256];
  if (!fgets(header, sizeof(header), f)) {
    fclose(f);
    return c;
  }
  const char *w = strstr(header, " W"), *h = strstr(header, " H");
  if (!w || !h) {
    fclose(f);
    return c;
  }
  c.width = atoi(w + 2);
  c.height = atoi(h + 2);
  c.chroma_format = 1;
  char line[64];
  // The count is tested first, so no marker is consumed beyond the last wanted frame. The marker's
  // text is not checked, and it must fit the line buffer for the samples to start right after it.
  while ((int)c.frames.size() < max_frames && fgets(line, sizeof(line), f)) {
    std::vector<uint8_t> buf(c.frame_bytes());
    // A frame cut short by the end of the file is dropped; the complete ones before it are kept.
    if (fread(buf.data(), 1, buf.size(), f) != buf.size()) break;
    c.frames.push_back(std::move(buf));
  }
  fclose(f);
  return c;
}

clip_t upsample_chroma(const clip_t &in, int chroma_format) {
  clip_t c;
  c.width = in.width;
  c.height = in.height;
  c.chroma_format = chroma_format;
  const int iw = in.chroma_width(), ih = in.chroma_height(), cw = c.chroma_width(), ch = c.chroma_height();
  const size_t luma = (size_t)in.width * in.height;
  for (const auto &f : in.frames) {
    std::vector<uint8_t> buf(f.begin(), f.begin() + luma);
    for (int p = 0; p < 2; p++) {
      const uint8_t *src = f.data() + luma + (size_t)p * iw * ih;
      for (int y = 0; y < ch; y++)
        for (int x = 0; x < cw; x++) {
          // The source has half the rows in both cases, but half the columns only against 4:4:4:
          // target (5, 3) reads (2, 1) for 4:4:4 and (5, 1) for 4:2:2.
          int sx = chroma_format == 3 ? x / 2 : x, sy = y / 2;
          buf.push_back(src[sy * iw + (sx < iw ? sx : iw - 1)]);
        }
    }
    c.frames.push_back(std::move(buf));
  }
  return c;
}

clip_t weave_fields(const clip_t &clip) {
  clip_t c = clip;
  c.frames.clear();
  const int cw = clip.chroma_width(), ch = clip.chroma_height();
  // Two input frames make one, so callers read twice as many; an odd last frame is left out.
  for (size_t k = 0; 2 * k + 1 < clip.frames.size(); k++) {
    const std::vector<uint8_t> &top = clip.frames[2 * k], &bottom = clip.frames[2 * k + 1];
    std::vector<uint8_t> f = top;
    for (int y = 1; y < clip.height; y += 2)
      memcpy(&f[(size_t)y * clip.width], &bottom[(size_t)y * clip.width], (size_t)clip.width);
    for (int p = 0; p < 2; p++) {
      const size_t base = (size_t)clip.width * clip.height + (size_t)p * cw * ch;
      // Chroma rows alternate between the fields by their own parity, as luma rows do.
      for (int y = 1; y < ch; y += 2) memcpy(&f[base + (size_t)y * cw], &bottom[base + (size_t)y * cw], (size_t)cw);
    }
    c.frames.push_back(std::move(f));
  }
  return c;
}

clip_t weave_halves(const clip_t &clip) {
  clip_t c = clip;
  c.frames.clear();
  const int cw = clip.chroma_width(), ch = clip.chroma_height();
  // Each output needs its successor, so n frames give n - 1. Writing k + 1 on the left keeps an
  // empty clip from wrapping the unsigned size.
  for (size_t k = 0; k + 1 < clip.frames.size(); k++) {
    const std::vector<uint8_t> &next = clip.frames[k + 1];
    std::vector<uint8_t> f = clip.frames[k];
    // At width 352, even k replaces columns 0..175 and odd k 176..351; chroma uses half of these
    // figures.
    const int x0 = k & 1 ? clip.width / 2 : 0, x1 = k & 1 ? clip.width : clip.width / 2;
    for (int y = 1; y < clip.height; y += 2)
      memcpy(&f[(size_t)y * clip.width + x0], &next[(size_t)y * clip.width + x0], (size_t)(x1 - x0));
    for (int p = 0; p < 2; p++) {
      const size_t base = (size_t)clip.width * clip.height + (size_t)p * cw * ch;
      for (int y = 1; y < ch; y += 2)
        memcpy(&f[base + (size_t)y * cw + x0 / 2], &next[base + (size_t)y * cw + x0 / 2], (size_t)(x1 - x0) / 2);
    }
    c.frames.push_back(std::move(f));
  }
  return c;
}

clip_t speckle_pairs(const clip_t &clip) {
  clip_t c = clip;
  // One generator serves the whole clip, so the choice of blocks and their noise change from frame
  // to frame yet repeat from run to run.
  lcg_t rng{0x5bec1eu};
  for (std::vector<uint8_t> &f : c.frames)
    for (int py = 0; py + 32 <= c.height; py += 32)
      for (int px = 0; px + 16 <= c.width; px += 16) {
        // One block in six on average passes, not an exact share. Chroma stays as it was, and
        // blocks that would cross the right or bottom border are never considered.
        if (rng.next() % 6) continue;
        for (int y = py; y < py + 32; y++)
          for (int x = px; x < px + 16; x++) f[(size_t)y * c.width + x] = (uint8_t)(rng.next() & 1 ? rng.next() : 128);
      }
  return c;
}
