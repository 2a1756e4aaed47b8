// Planted wrong include: the motion search reaching into the pipeline state.
#include "encoder/state.h"
