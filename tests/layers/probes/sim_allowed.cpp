// From the simulator: the frame protection and the settings.
#include "token/frame.h"
#include "token/settings.h"
#include "sim/bench.h"
