// The base, which includes only itself.
#include "base/mem.h"
