#pragma once
#ifndef BREVON_LAYER_USES_LINE
#error "this target's layer may not use line/ (cmake/BrevonLayers.cmake)"
#endif
// The records schema, one for both engines (version kSchemaVersion;
// `schema_version` holds the number, and the steps bring an older store up
// one version after the other in one transaction):
//   schema_version(version)                                -- exactly one integer row
//   key_protection(id = 1, salt, iterations, check_value)  -- at most one row
//   batches(id, project_hash, options, started, station, pid, boot_id, process_start,
//           run_id, pid_ns, machine_id, name)
//   tokens(id, batch, token_id, serial UNIQUE, label, time, station, status, step, message, duration_ms,
//          data_hash, data_row, reservation)
//   token_keys(token, password, nonce, sealed)              -- sealed = ciphertext || tag
//   named_batches(name, project_hash, options, created, station), serial_lock(id = 1)  -- version 4
//   exports(id, time, batch, subject, fingerprint, station, tokens)  -- each delivery of keys (version 5)
//   serial_marks(start, next), serial_gaps(serial)        -- the first unused serial (version 7)
// Version 2 added 'not-verified'; version 3 the run identity, data_hash/data_row
// (the CSV file's SHA-256 and the 1-based data row the token got) and
// 'unconfirmed'; version 4 shared batches, 'discarded' and 'withdrawn', each
// reservation's own key; version 6 the triggers that keep a finished record
// final (and, on PostgreSQL, what a station's role may do).
#include <span>

#include "line/records.h"

namespace brevon::line {

// One step of the schema in each engine's words: the same tables, columns
// and statuses, with the dialect's types, triggers and (PostgreSQL) the
// server's functions, grants and row-level security.
struct SchemaStep {
    const char* sqlite;
    const char* postgres;
};

// Step i brings a store from version i to i + 1; there are kSchemaVersion of them.
std::span<const SchemaStep> SchemaSteps();

}  // namespace brevon::line
