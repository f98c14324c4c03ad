// From brevonctl: the bench belongs to brevonctl-sim only.
#include "sim/bench.h"
