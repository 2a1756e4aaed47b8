/* Example: encodes a YUV4MPEG2 file (4:2:0, 8 bits) into an H.264 Annex B stream with the lorv library.
 *
 *   encode_y4m <preset> in.y4m out.264 [name=value ...]
 *
 * Each name=value is a named option of lorv_param_parse (for example qp=26,
 * cabac-idc=2, dump-yuv=rec.yuv), applied after the preset.
 *
 * Build against an installed lorv:
 *   cc encode_y4m.c $(pkg-config --cflags --libs lorv) -o encode_y4m
 */
#include <lorv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Reads the stream header: size and frame rate; only 4:2:0 is taken. */
static int read_header(FILE *in, int *width, int *height, int *fps_num, int *fps_den) {
  char line[512];
  if (!fgets(line, sizeof(line), in) || strncmp(line, "YUV4MPEG2 ", 10)) return -1;
  *width = *height = 0;
  *fps_num = 25;
  *fps_den = 1;
  for (char *tag = strtok(line + 10, " \n"); tag; tag = strtok(NULL, " \n")) {
    if (tag[0] == 'W') *width = atoi(tag + 1);
    if (tag[0] == 'H') *height = atoi(tag + 1);
    if (tag[0] == 'F' && sscanf(tag + 1, "%d:%d", fps_num, fps_den) != 2) return -1;
    if (tag[0] == 'C' && strncmp(tag, "C420", 4)) return -1;
  }
  return *width > 0 && *height > 0 && *fps_num > 0 && *fps_den > 0 ? 0 : -1;
}

/* Writes the NAL units one call returned: they lie back to back from the first payload. */
static int write_nals(FILE *out, lorv_nal_t *nal, int size) {
  return size <= 0 || fwrite(nal[0].payload, 1, (size_t)size, out) == (size_t)size ? 0 : -1;
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s <preset> in.y4m out.264 [name=value ...]\n", argv[0]);
    return 2;
  }
  FILE *in = fopen(argv[2], "rb");
  FILE *out = fopen(argv[3], "wb");
  if (!in || !out) {
    fprintf(stderr, "cannot open %s\n", in ? argv[3] : argv[2]);
    return 1;
  }
  int width, height, fps_num, fps_den;
  if (read_header(in, &width, &height, &fps_num, &fps_den)) {
    fprintf(stderr, "%s: not a 4:2:0 YUV4MPEG2 file\n", argv[2]);
    return 1;
  }

  /* 1. Parameters: defaults and a preset (0 or -1), the picture format, then a profile (0 or -1). */
  lorv_param_t param;
  if (lorv_param_default_preset(&param, argv[1], NULL) < 0) return 1;
  param.width = width;
  param.height = height;
  param.csp = LORV_CSP_I420;
  param.fps_num = (uint32_t)fps_num;
  param.fps_den = (uint32_t)fps_den;
  param.timebase_num = (uint32_t)fps_den;
  param.timebase_den = (uint32_t)fps_num;
  for (int i = 4; i < argc; i++) {
    char name[64];
    const char *eq = strchr(argv[i], '=');
    size_t len = eq ? (size_t)(eq - argv[i]) : strlen(argv[i]);
    if (len < sizeof(name)) {
      memcpy(name, argv[i], len);
      name[len] = 0;
    }
    if (len >= sizeof(name) || lorv_param_parse(&param, name, eq ? eq + 1 : NULL) < 0) {
      fprintf(stderr, "bad option %s\n", argv[i]);
      lorv_param_cleanup(&param);
      return 1;
    }
  }
  if (lorv_param_apply_profile(&param, "high") < 0) return 1;

  /* 2. Open: an encoder handle, or NULL. */
  lorv_t *encoder = lorv_encoder_open(&param);
  if (!encoder) return 1;

  /* 3. Frames: each encode call returns the bytes of one finished frame, 0, or -1. */
  const size_t luma = (size_t)width * height, chroma = (size_t)(width / 2) * (height / 2);
  uint8_t *frame = malloc(luma + 2 * chroma);
  lorv_picture_t pic;
  lorv_picture_init(&pic);
  pic.img.csp = LORV_CSP_I420;
  pic.img.planes = 3;
  pic.img.plane[0] = frame;
  pic.img.plane[1] = frame + luma;
  pic.img.plane[2] = frame + luma + chroma;
  pic.img.stride[0] = width;
  pic.img.stride[1] = pic.img.stride[2] = width / 2;

  lorv_nal_t *nal;
  int nal_count, size, status = 0;
  char frame_header[128];
  for (int64_t n = 0; frame && fgets(frame_header, sizeof(frame_header), in); n++) {
    if (strncmp(frame_header, "FRAME", 5) || fread(frame, 1, luma + 2 * chroma, in) != luma + 2 * chroma) break;
    pic.pts = n;
    lorv_picture_t pic_out;
    size = lorv_encoder_encode(encoder, &nal, &nal_count, &pic, &pic_out);
    if (size < 0 || write_nals(out, nal, size)) {
      status = 1;
      break;
    }
  }
  /* 4. Flush: frames held back for B-frames come out while some are delayed. */
  while (!status && lorv_encoder_delayed_frames(encoder) > 0) {
    lorv_picture_t pic_out;
    size = lorv_encoder_encode(encoder, &nal, &nal_count, NULL, &pic_out);
    if (size < 0 || write_nals(out, nal, size)) status = 1;
  }

  /* 5. Close: prints the summary and frees the encoder. */
  lorv_encoder_close(encoder);
  lorv_param_cleanup(&param);
  free(frame);
  fclose(in);
  if (fclose(out)) status = 1;
  return status;
}
