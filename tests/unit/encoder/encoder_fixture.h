// Opens encoders from a default block with a captured log.
#pragma once
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "encoder/state.h"

namespace lorv_test {

struct LogLine {
  int level;
  std::string text;
};

// priv is the fixture's log vector, handed over in SetUp as log_private. Text beyond 2047
// characters is cut off by vsnprintf.
inline void capture_log(void *priv, int level, const char *fmt, va_list args) {
  char buf[2048];
  vsnprintf(buf, sizeof(buf), fmt, args);
  static_cast<std::vector<LogLine> *>(priv)->push_back({level, buf});
}

class EncoderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed processor count keeps choices derived from it equal on every machine. The override
    // is global, so TearDown sets it back to 0.
    lorv_processor_count_override = 4;
    lorv_param_default(&param);
    param.width = 640;
    param.height = 480;
    param.fps_num = 25;
    param.fps_den = 1;
    param.log_level = LORV_LOG_DEBUG;
    param.log_callback = capture_log;
    param.log_private = &log;
  }
  void TearDown() override {
    lorv_encoder_close(h);
    lorv_processor_count_override = 0;
  }
  // Opens with the default block changed by `setup`; the effective block
  // lands in `eff`.
  lorv_t *open(const std::function<void(lorv_param_t *)> &setup = nullptr) {
    lorv_encoder_close(h);
    h = nullptr;
    // Cleared after the old encoder is closed, so logged() finds only lines from the new one,
    // those of its opening included.
    log.clear();
    lorv_param_t p = param;
    if (setup) setup(&p);
    h = lorv_encoder_open(&p);
    // After a failed open, eff still holds what it held before.
    if (h) lorv_encoder_parameters(h, &eff);
    return h;
  }
  // The text must match in full, with its closing newline.
  bool logged(int level, const std::string &text) const {
    for (const LogLine &l : log)
      if (l.level == level && l.text == text) return true;
    return false;
  }
  std::string all_log() const {
    std::string s;
    for (const LogLine &l : log) s += "[" + std::to_string(l.level) + "] " + l.text;
    return s;
  }
  std::vector<std::string> at_level(int level) const {
    std::vector<std::string> out;
    for (const LogLine &l : log)
      if (l.level == level) out.push_back(l.text);
    return out;
  }

  lorv_param_t param;
  lorv_param_t eff;
  std::vector<LogLine> log;
  lorv_t *h = nullptr;
};

}  // namespace lorv_test
