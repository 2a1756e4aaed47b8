// Every helper that allocates fails cleanly, with the allocator's message, when an allocation fails.
#include <stdlib.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "api/lorv.h"
#include "base/mem.h"

namespace {

// Runs API calls that allocate while one chosen allocation is made to fail, and checks the return
// value and the logged message. Each table row names the allocation by its position within the
// call, so lorv_mem_fail_after is armed right before the call and reset with 0 straight after. A
// second test checks that a failed store leaves the old text in its field.
struct fail_case {
  const char *what;
  int fail_at;  // which allocation of the call fails
  std::function<int(lorv_param_t *)> call;
  int ret;
};

int string_of(lorv_param_t *p) {
  char *s = lorv_param2string(p, 1);
  free(s);
  return s ? 0 : -1;
}

// 3e38 is just below the largest float and has 39 digits before the point in fixed notation. The
// options text has to outgrow its first buffer, because the growth row fails the second
// allocation.
int huge_string_of(lorv_param_t *p) {
  p->rc_method = LORV_RC_ABR;
  p->stat_read = 2;
  p->vbv_bufsize = 1;
  p->mbtree = 0;
  p->psy_rd = p->psy_trellis = p->ratetol = p->qcomp = p->cplxblur = p->qblur = 3e38f;
  p->ipratio = p->pbratio = p->aq_strength = 3e38f;
  return string_of(p);
}

// Storing a text takes two allocations, its record and then the copy. The stats option stores two
// texts, so failing number 4 hits the copy for the second name.
const fail_case cases[] = {
    {"tune copy", 1, [](lorv_param_t *p) { return lorv_param_default_preset(p, "fast", "film"); }, -1},
    {"option text record", 1, [](lorv_param_t *p) { return lorv_param_parse(p, "dump-yuv", "rec.yuv"); }, -2},
    {"option text", 2, [](lorv_param_t *p) { return lorv_param_parse(p, "zones", "0,1,q=1"); }, -2},
    {"second statistics name", 4, [](lorv_param_t *p) { return lorv_param_parse(p, "stats", "a.log"); }, -2},
    {"name with underscores", 1, [](lorv_param_t *p) { return lorv_param_parse(p, "b_adapt", "2"); }, -1},
    {"capability names", 1, [](lorv_param_t *p) { return lorv_param_parse(p, "asm", "SSE2"); }, -2},
    {"options string", 1, string_of, -1},
    {"options string growth", 2, huge_string_of, -1},
};

}  // namespace

TEST(ApiAllocFail, ReturnsFailureAndLogs) {
  for (const fail_case &c : cases) {
    lorv_param_t p;
    lorv_param_default(&p);
    testing::internal::CaptureStderr();
    lorv_mem_fail_after(c.fail_at);
    int ret = c.call(&p);
    lorv_mem_fail_after(0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ret, c.ret) << c.what;
    EXPECT_NE(err.find("malloc of size "), std::string::npos) << c.what << ": " << err;
    // Whatever was stored before the failure is still released by cleanup.
    lorv_param_cleanup(&p);
  }
}

TEST(ApiAllocFail, FailedTextLeavesTheFieldAsItWas) {
  lorv_param_t p;
  lorv_param_default(&p);
  testing::internal::CaptureStderr();
  lorv_mem_fail_after(1);
  EXPECT_EQ(lorv_param_parse(&p, "stats", "new.log"), -2);
  lorv_mem_fail_after(0);
  testing::internal::GetCapturedStderr();
  EXPECT_STREQ(p.psz_stat_in, "lorv_2pass.log");
  lorv_param_cleanup(&p);
}
