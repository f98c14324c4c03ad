// From the simulator: token/commands.h brings the session and common/result.h.
#include "token/commands.h"
