// The installed header in a C++ program: the calls link with C names.
#include <lorv.h>

int main() {
  lorv_param_t param;
  lorv_param_default(&param);
  return lorv_param_apply_profile(&param, "main") == 0 ? 0 : 1;
}
