// The public header compiles alone in both languages and both see the same records.
#include "api/lorv.h"

#include <gtest/gtest.h>

extern "C" unsigned long api_header_c_param_size(void);
extern "C" unsigned long api_header_c_picture_size(void);
extern "C" unsigned long api_header_c_nal_size(void);

TEST(ApiHeader, SameLayoutInCAndCxx) {
  EXPECT_EQ(api_header_c_param_size(), sizeof(lorv_param_t));
  EXPECT_EQ(api_header_c_picture_size(), sizeof(lorv_picture_t));
  EXPECT_EQ(api_header_c_nal_size(), sizeof(lorv_nal_t));
}

TEST(ApiHeader, NameTablesMatchTheirValues) {
  // The parser and the options string index these lists by value.
  EXPECT_STREQ(lorv_csp_names[LORV_CSP_RGB], "rgb");
  EXPECT_EQ(lorv_csp_names[LORV_CSP_MAX], nullptr);
  EXPECT_STREQ(lorv_motion_est_names[LORV_ME_TESA], "tesa");
  EXPECT_STREQ(lorv_direct_pred_names[LORV_DIRECT_PRED_AUTO], "auto");
  EXPECT_STREQ(lorv_colorprim_names[8], "film");
  EXPECT_STREQ(lorv_transfer_names[10], "log316");
  EXPECT_STREQ(lorv_colmatrix_names[8], "YCgCo");
  EXPECT_STREQ(lorv_vidformat_names[5], "undef");
  EXPECT_STREQ(lorv_preset_names[9], "placebo");
  EXPECT_EQ(lorv_preset_names[10], nullptr);
}
