// Size and colour-space check: no scaler is built in, so a picture that would need one is an error.
#include <string.h>

#include "base/log.h"
#include "filters/internal.h"

namespace {

int init(hnd_t *handle, cli_vid_filter_t *filter, video_info_t *info, lorv_param_t *param, char *opt_string) {
  (void)handle;
  (void)filter;
  int ok;
  if (!opt_string) {
    // The check at the end of the chain: the encoder must get the picture
    // exactly as the chain delivers it.
    ok = info->csp == param->csp && info->width == param->width && info->height == param->height &&
         info->fullrange == param->fullrange;
  } else if (!strcmp(opt_string, "normcsp")) {
    ok = !(info->csp & CLI_CSP_OTHER);
  } else {
    ok = 0;
  }
  if (ok) return 0;
  lorv_cli_log("resize", 0, "not compiled with swscale support\n");
  return -1;
}

}  // namespace

// Never installs itself, so it has no frame operations.
cli_vid_filter_t resize_filter = {"resize", nullptr, init, nullptr, nullptr, nullptr, nullptr};
