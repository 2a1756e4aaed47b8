// Copying pictures of every colour space into input frames: layout, bottom-up rows, padding, refusals.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "core/frame.h"

namespace {

// Feeds generated pictures to frame_copy_picture and checks the frame, the return value and the
// log. sample defines the image, Picture stores it in the source layout under test, and the layout
// test reads the frame back and compares it with sample again. The fixture's open must run before
// a copy, because it fills param and allocates the frame. Log text gathers in the shared string
// logged, which open empties last, so a test sees just what its own copy reported.
std::string logged;

// Stores a message as level, colon and text, the form the refusal cases expect, such as "0:Invalid
// input colorspace" with its line end. Text beyond 255 characters is cut.
void capture_log(void *, int level, const char *fmt, va_list args) {
  char text[256];
  vsnprintf(text, sizeof(text), fmt, args);
  logged += std::to_string(level) + ":" + text;
}

// The image every case stores, at its own chroma resolution: luma (or green),
// first chroma (or blue) and second chroma (or red).
int sample(int plane, int x, int y) {
  // Results must fit a byte, as they are stored as uint8_t but compared as int. At 20 by 12 the
  // largest are 10 + 19 + 176 = 205, 180 + 19 + 22 = 221 and 57 + 55 = 112. A 16 by 16 picture
  // reaches 265 and wraps, so the tests of that size compare no samples.
  switch (plane) {
    case 0: return 10 + x + 16 * y;
    case 1: return 180 + x + 2 * y;
    default: return 3 * x + 5 * y;
  }
}

// A picture in the source layout of `csp`, rows padded to odd strides.
struct Picture {
  // Owns the bytes that pic.img.plane points into, so a Picture must outlive the use of its pic.
  std::vector<std::vector<uint8_t>> data;
  lorv_picture_t pic;

  Picture(int csp, int width, int height, bool vflip) {
    lorv_picture_init(&pic);
    pic.img.csp = csp | (vflip ? LORV_CSP_VFLIP : 0);
    // Relies on the order of the constants: 4:2:0 layouts up to NV12, then 4:2:2 up to NV16, then
    // those with full size chroma.
    int hs = csp <= LORV_CSP_NV16 ? 1 : 0, vs = csp <= LORV_CSP_NV12 ? 1 : 0;
    int cw = width >> hs, ch = height >> vs;
    auto add = [&](int bytes, int rows) {
      int stride = bytes + 5;
      // The filler 0xEE is 238, above the largest sample of a 20 by 12 picture, so stride bytes
      // copied by mistake can't pass for image data. Growing data moves the inner vectors but
      // keeps their buffers, so earlier plane pointers stay valid.
      data.emplace_back((size_t)stride * rows, 0xEE);
      int i = pic.img.planes++;
      pic.img.stride[i] = stride;
      pic.img.plane[i] = data.back().data();
    };
    // Row r of the picture as stored: bottom-up pictures keep row y last.
    auto row = [&](int plane, int y, int rows) {
      // The plane pointer stays at the first stored row and the stride stays positive; of 12
      // flipped rows, row 0 is stored as row 11.
      int r = vflip ? rows - 1 - y : y;
      return pic.img.plane[plane] + (ptrdiff_t)r * pic.img.stride[plane];
    };
    // These layouts store the second chroma component before the first, so planes 1 and 2 trade
    // places.
    bool swap = csp == LORV_CSP_YV12 || csp == LORV_CSP_YV16 || csp == LORV_CSP_YV24;
    switch (csp) {
      case LORV_CSP_NV12:
      case LORV_CSP_NV16:
        add(width, height);
        add(2 * cw, ch);
        for (int y = 0; y < height; y++)
          for (int x = 0; x < width; x++) row(0, y, height)[x] = (uint8_t)sample(0, x, y);
        for (int y = 0; y < ch; y++)
          for (int x = 0; x < cw; x++) {
            row(1, y, ch)[2 * x] = (uint8_t)sample(1, x, y);
            row(1, y, ch)[2 * x + 1] = (uint8_t)sample(2, x, y);
          }
        break;
      case LORV_CSP_BGR:
      case LORV_CSP_BGRA:
      case LORV_CSP_RGB: {
        int size = csp == LORV_CSP_BGRA ? 4 : 3;
        add(width * size, height);
        for (int y = 0; y < height; y++)
          for (int x = 0; x < width; x++) {
            uint8_t *px = row(0, y, height) + x * size;
            // Green takes the role of luma, blue of first chroma and red of second, matching the
            // plane order the layout test expects.
            int g = sample(0, x, y), b = sample(1, x, y), r = sample(2, x, y);
            px[0] = (uint8_t)(csp == LORV_CSP_RGB ? r : b);
            px[1] = (uint8_t)g;
            px[2] = (uint8_t)(csp == LORV_CSP_RGB ? b : r);
            if (size == 4) px[3] = 0x55;
          }
        break;
      }
      default:
        add(width, height);
        add(cw, ch);
        add(cw, ch);
        for (int y = 0; y < height; y++)
          for (int x = 0; x < width; x++) row(0, y, height)[x] = (uint8_t)sample(0, x, y);
        for (int y = 0; y < ch; y++)
          for (int x = 0; x < cw; x++) {
            row(swap ? 2 : 1, y, ch)[x] = (uint8_t)sample(1, x, y);
            row(swap ? 1 : 2, y, ch)[x] = (uint8_t)sample(2, x, y);
          }
        break;
    }
  }
};

class FramePictureCopy : public ::testing::Test {
 protected:
  void SetUp() override { mc_init(0, &mc); }
  // Overwrites frame without freeing it, so a test that opens again must delete the old frame
  // first. It also resets param to defaults, so a test's own settings have to be made after the
  // call.
  void open(int csp, int width, int height, int interlaced) {
    lorv_param_default(&param);
    param.csp = csp;
    param.width = width;
    param.height = height;
    param.interlaced = interlaced;
    param.log_callback = capture_log;
    int mb_height = (height + 15) / 16;
    if (interlaced) mb_height = (mb_height + 1) & ~1;
    frame_config_t c;
    frame_config_init(&c, &param, (width + 15) / 16, mb_height, 0, 0);
    frame = frame_new(&c, 0);
    ASSERT_NE(frame, nullptr);
    logged.clear();
  }
  void TearDown() override { frame_delete(frame); }
  mc_function_t mc;
  lorv_param_t param;
  lorv_frame_t *frame = nullptr;
};

struct CopyCase {
  const char *name;
  int csp;
  bool vflip;
  int interlaced;
};

const CopyCase copy_cases[] = {
    {"i420", LORV_CSP_I420, false, 0}, {"yv12", LORV_CSP_YV12, false, 0}, {"nv12", LORV_CSP_NV12, false, 0},
    {"i422", LORV_CSP_I422, false, 0}, {"yv16", LORV_CSP_YV16, false, 0}, {"nv16", LORV_CSP_NV16, false, 0},
    {"i444", LORV_CSP_I444, false, 0}, {"yv24", LORV_CSP_YV24, false, 0}, {"bgr", LORV_CSP_BGR, false, 0},
    {"bgra", LORV_CSP_BGRA, false, 0}, {"rgb", LORV_CSP_RGB, false, 0},  {"i420_vflip", LORV_CSP_I420, true, 0},
    {"nv12_vflip", LORV_CSP_NV12, true, 0}, {"yv24_vflip", LORV_CSP_YV24, true, 0},
    {"bgra_vflip", LORV_CSP_BGRA, true, 0}, {"i420_interlaced", LORV_CSP_I420, false, 1},
    {"i422_interlaced_vflip", LORV_CSP_I422, true, 1},
};

// WithParamInterface adds parameters to the existing fixture, which TestWithParam could not do
// without a second Test base.
class FrameCopyLayout : public FramePictureCopy, public ::testing::WithParamInterface<CopyCase> {};

// After the copy every sample of the macroblock grid holds the picture's
// sample, the last column's beyond the right edge and the last row's (of
// the same field with interlaced coding) beyond the bottom.
TEST_P(FrameCopyLayout, SamplesLandInTheInternalLayoutPaddedToWholeMacroblocks) {
  const CopyCase &k = GetParam();
  // Neither size is a multiple of 16, so both edges need padding: luma grows to 32 by 16, or to 32
  // by 32 when interlaced.
  const int width = 20, height = 12;
  open(k.csp, width, height, k.interlaced);
  Picture pic(k.csp, width, height, k.vflip);
  ASSERT_EQ(frame_copy_picture(&mc, &param, frame, &pic.pic), 0) << logged;
  EXPECT_EQ(logged, "");

  // Maps a frame row to the picture row it must repeat. With 12 rows, progressive rows from 12 on
  // repeat row 11; interlaced rows 12, 13 and 14 repeat 10, 11 and 10, which keeps the field
  // parity because rows is even.
  auto source_row = [&](int y, int rows) {
    if (y < rows) return y;
    return k.interlaced ? rows - 2 + ((y - rows) & 1) : rows - 1;
  };
  int bad = 0;
  for (int y = 0; y < frame->lines[0]; y++)
    for (int x = 0; x < frame->width[0]; x++) {
      int want = sample(0, x < width ? x : width - 1, source_row(y, height));
      bad += frame->plane[0][y * frame->stride[0] + x] != want;
    }
  EXPECT_EQ(bad, 0) << "luma";

  if (frame->csp == LORV_CSP_I444) {
    for (int p = 1; p < 3; p++) {
      bad = 0;
      for (int y = 0; y < frame->lines[p]; y++)
        for (int x = 0; x < frame->width[p]; x++) {
          int want = sample(p, x < width ? x : width - 1, source_row(y, height));
          bad += frame->plane[p][y * frame->stride[p] + x] != want;
        }
      EXPECT_EQ(bad, 0) << "plane " << p;
    }
  } else {
    int cw = width / 2, ch = frame->csp == LORV_CSP_NV12 ? height / 2 : height;
    bad = 0;
    for (int y = 0; y < frame->lines[1]; y++)
      for (int x = 0; x < frame->width[1]; x++) {
        int sx = x < cw ? x : cw - 1, sy = source_row(y, ch);
        const uint8_t *pair = frame->plane[1] + y * frame->stride[1] + 2 * x;
        bad += pair[0] != sample(1, sx, sy);
        // First chroma comes first in the pair whatever the source order, so YV12 and I420
        // pictures must give identical frames.
        bad += pair[1] != sample(2, sx, sy);
      }
    EXPECT_EQ(bad, 0) << "interleaved chroma";
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameCopyLayout, ::testing::ValuesIn(copy_cases),
                         [](const ::testing::TestParamInfo<CopyCase> &i) { return std::string(i.param.name); });

TEST_F(FramePictureCopy, PicturesOfTheSameInternalLayoutAreAccepted) {
  // 4:2:0 of any arrangement feeds a 4:2:0 encoder; RGB feeds 4:4:4.
  const int pairs[][2] = {{LORV_CSP_NV12, LORV_CSP_I420}, {LORV_CSP_YV12, LORV_CSP_NV12},
                          {LORV_CSP_I444, LORV_CSP_BGR}, {LORV_CSP_RGB, LORV_CSP_YV24}};
  for (const auto &pr : pairs) {
    open(pr[1], 16, 16, 0);
    Picture pic(pr[0], 16, 16, false);
    EXPECT_EQ(frame_copy_picture(&mc, &param, frame, &pic.pic), 0) << pr[0] << " into " << pr[1];
    // Freed before the next open replaces the pointer, then cleared so that TearDown can't delete
    // it twice.
    frame_delete(frame);
    frame = nullptr;
  }
}

const int no_plane = -1000;  // stride value of a case whose plane pointer is left out

struct RefusalCase {
  const char *name;
  int picture_csp, encoder_csp;
  int flags;
  int plane, stride;  // a plane given a too small stride (or no_plane), or -1
  const char *message;
};

// The width in a stride message counts the bytes of one row in that plane: 10 for planar 4:2:0
// chroma, 2 * 10 = 20 for interleaved chroma and 20 * 4 = 80 for BGRA. A stride of 60 is therefore
// refused although it exceeds the 20 pixels.
const RefusalCase refusal_cases[] = {
    {"other_subsampling", LORV_CSP_I422, LORV_CSP_I420, 0, -1, 0, "0:Invalid input colorspace\n"},
    {"rgb_into_420", LORV_CSP_BGR, LORV_CSP_NV12, 0, -1, 0, "0:Invalid input colorspace\n"},
    {"no_colour_space", LORV_CSP_NONE, LORV_CSP_I420, 0, -1, 0, "0:Invalid input colorspace\n"},
    {"unknown_colour_space", LORV_CSP_MAX, LORV_CSP_I420, 0, -1, 0, "0:Invalid input colorspace\n"},
    {"high_depth", LORV_CSP_I420, LORV_CSP_I420, LORV_CSP_HIGH_DEPTH, -1, 0,
     "0:This build of lorv requires 8-bit input. Rebuild to support high depth input.\n"},
    {"luma_stride", LORV_CSP_I420, LORV_CSP_I420, 0, 0, 19, "0:Input picture width (20) is greater than stride (19)\n"},
    {"chroma_stride", LORV_CSP_YV12, LORV_CSP_I420, 0, 2, 9, "0:Input picture width (10) is greater than stride (9)\n"},
    {"negative_stride", LORV_CSP_I444, LORV_CSP_I444, 0, 1, -19,
     "0:Input picture width (20) is greater than stride (-19)\n"},
    {"nv12_chroma_stride", LORV_CSP_NV12, LORV_CSP_NV12, 0, 1, 18,
     "0:Input picture width (20) is greater than stride (18)\n"},
    {"packed_stride", LORV_CSP_BGRA, LORV_CSP_BGRA, 0, 0, 60, "0:Input picture width (80) is greater than stride (60)\n"},
    {"missing_plane", LORV_CSP_I420, LORV_CSP_I420, 0, 2, no_plane, "0:Input picture has no plane 2\n"},
};

class FrameCopyRefusal : public FramePictureCopy, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(FrameCopyRefusal, BadPicturesAreRefusedWithTheirReason) {
  const RefusalCase &k = GetParam();
  open(k.encoder_csp, 20, 12, 0);
  // Picture can only build real layouts, so the two invalid values borrow I420 buffers and are put
  // into csp afterwards.
  int layout = k.picture_csp == LORV_CSP_NONE || k.picture_csp == LORV_CSP_MAX ? LORV_CSP_I420 : k.picture_csp;
  Picture pic(layout, 20, 12, false);
  pic.pic.img.csp = k.picture_csp | k.flags;
  // A plane of -1 leaves buffers and strides intact, so only the colour space can cause the
  // refusal.
  if (k.plane >= 0 && k.stride == no_plane)
    pic.pic.img.plane[k.plane] = nullptr;
  else if (k.plane >= 0)
    pic.pic.img.stride[k.plane] = k.stride;
  frame->pts = 77;
  EXPECT_EQ(frame_copy_picture(&mc, &param, frame, &pic.pic), -1);
  EXPECT_EQ(logged, k.message);
  EXPECT_EQ(frame->pts, 77);  // a refused picture leaves the frame alone
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameCopyRefusal, ::testing::ValuesIn(refusal_cases),
                         [](const ::testing::TestParamInfo<RefusalCase> &i) { return std::string(i.param.name); });

TEST_F(FramePictureCopy, ThePicturesSettingsTravelWithTheFrame) {
  // Static objects must not be passed to free. The test only compares the stored pointers and
  // relies on the copy and frame_delete not calling the release functions.
  static lorv_sei_payload_t payload = {1, 5, nullptr};
  static uint8_t info[4];
  lorv_param_t frame_param;
  for (int mb_info = 0; mb_info < 2; mb_info++) {
    open(LORV_CSP_I420, 16, 16, 0);
    // Has to follow open, which resets param to its defaults.
    param.mb_info = mb_info;
    Picture pic(LORV_CSP_I420, 16, 16, false);
    pic.pic.type = FRAME_TYPE_BREF;
    pic.pic.qp_plus_1 = 23;
    // Too large for 32 bits, so a narrowed timestamp would show.
    pic.pic.pts = 1234567890123LL;
    pic.pic.param = &frame_param;
    pic.pic.pic_struct = PIC_STRUCT_TOP_BOTTOM_TOP;
    pic.pic.extra_sei = {1, &payload, free};
    pic.pic.opaque = &payload;
    pic.pic.prop.mb_info = info;
    pic.pic.prop.mb_info_free = free;
    ASSERT_EQ(frame_copy_picture(&mc, &param, frame, &pic.pic), 0);
    EXPECT_EQ(frame->type, FRAME_TYPE_BREF);
    EXPECT_EQ(frame->qp_plus_1, 23);
    EXPECT_EQ(frame->pts, 1234567890123LL);
    EXPECT_EQ(frame->reordered_pts, 1234567890123LL);
    EXPECT_EQ(frame->param, &frame_param);
    EXPECT_EQ(frame->pic_struct, PIC_STRUCT_TOP_BOTTOM_TOP);
    EXPECT_EQ(frame->extra_sei.count, 1);
    EXPECT_EQ(frame->extra_sei.payloads, &payload);
    EXPECT_EQ(frame->extra_sei.free, free);
    EXPECT_EQ(frame->opaque, &payload);
    EXPECT_EQ(frame->mb_info, mb_info ? info : nullptr);
    EXPECT_EQ(frame->mb_info_free, mb_info ? free : nullptr);
    frame_delete(frame);
    frame = nullptr;
  }
}

}  // namespace
