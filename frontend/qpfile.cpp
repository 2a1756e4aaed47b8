// The --qpfile reader.
#include "frontend/qpfile.h"

#include <sys/types.h>

// Scans forward from the stream's current position to one frame's entry. That position is the only
// state kept between calls, so frames must be requested in increasing order.
int qpfile_read_frame(FILE *f, int frame, int *type, int *qp_plus_1) {
  int num = frame - 1;
  *type = 0;
  *qp_plus_1 = 0;
  while (num < frame) {
    off_t pos = ftello(f);
    int qp = -1;
    char c = 0;
    int ret = fscanf(f, "%d %c%*[ \t]%d\n", &num, &c, &qp);
    *type = 0;
    *qp_plus_1 = 0;
    if (num > frame || ret == EOF) {
      // Puts a later frame's entry back for its own call; this frame stays automatic.
      fseeko(f, pos, SEEK_SET);
      break;
    }
    // An earlier entry without a type is not skipped: it reaches the default case and fails the
    // call.
    if (num < frame && ret >= 2) continue;
    if (ret == 3 && qp >= 0) *qp_plus_1 = qp + 1;
    switch (c) {
      case 'I': *type = 1; break;  // IDR
      case 'i': *type = 2; break;  // I
      case 'K': *type = 6; break;  // keyframe
      case 'P': *type = 3; break;
      case 'B': *type = 4; break;  // reference B
      case 'b': *type = 5; break;
      default: ret = 0; break;
    }
    if (ret < 2 || qp < -1 || qp > 69) {
      // A refused entry does not act on the frame.
      *type = 0;
      *qp_plus_1 = 0;
      return -1;
    }
  }
  return 0;
}
