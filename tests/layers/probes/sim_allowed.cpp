// From the simulator: the frame it shares with the client (protection,
// settings, the protocol's numbers, the table rows) and its own bench.
#include "frame/frame.h"
#include "frame/protocol.h"
#include "frame/settings.h"
#include "frame/table_entries.h"
#include "sim/bench.h"
