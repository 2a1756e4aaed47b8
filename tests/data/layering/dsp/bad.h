// A primitive that reaches into the encoder.
#include "encoder/common.h"
