// From the simulator: the frame it shares with the client (protection,
// settings, the protocol's numbers, the table rows) and its own bench.
#include "frame/frame.h"
#include "frame/settings.h"
#include "sim/bench.h"
#include "frame/protocol.h"
#include "frame/table_entries.h"
