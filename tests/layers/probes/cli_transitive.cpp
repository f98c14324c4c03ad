// From brevonctl: a cli header of brevonctl-sim brings the bench, which brevonctl never links.
#include "cli/cli_sim_bench.h"
