// A primitive that reaches into the encoder.
#include "encoder/state.h"
