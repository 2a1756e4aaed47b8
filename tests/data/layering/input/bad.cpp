// An input module that logs through the front end.
#include "base/log.h"
#include "frontend/cli.h"
