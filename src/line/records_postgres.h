#pragma once
#ifndef BREVON_LAYER_USES_LINE
#error "this target's layer may not use line/ (cmake/BrevonLayers.cmake)"
#endif
// The records on a PostgreSQL server (libpq), shared by several stations:
// the same tables, statuses and migrations as the SQLite store, reached by a
// libpq connection URI ("postgresql://station@db.example/brevon?sslmode=verify-full").
//
// Every change is one short transaction. A serial is reserved by one call of
// the schema's `brevon_reserve` under one advisory lock, so two stations never
// take the same one whatever their timing, and "the first unused serial from
// START" holds across them. Serialization failures (40001) and deadlocks (40P01) are run
// again; a lost connection is made again with back-off for a bounded time
// (BREVON_RECORDS_RETRY_SECONDS, default 60), after which the operation fails
// and the line stops. Each change carries a random key of its own, so one
// whose COMMIT was lost with the connection is found rather than made twice.
// A station's role needs no more than the grants the migration role gives it
// (line init/upgrade --station-role): no DELETE, a record that goes
// (discarded, withdrawn) is a status update.
//
// Credentials come from the URI's host and user, the password file
// (PGPASSFILE, ~/.pgpass) or PGPASSWORD, never from the URI itself: a URI with
// a password is refused, and no message shows one.
#include <memory>
#include <string>
#include <vector>

#include "line/records.h"

namespace brevon::line {

// Failure: LineRecordsMissing (no records schema in the database, and none
// asked for), else LineRecordsUnusable with the reason.
// stationRoles: as OpenRecordsStore.
ResultOr<std::unique_ptr<RecordsStore>> OpenPostgresStore(const std::string& uri, OpenMode mode,
                                                          const std::vector<std::string>& stationRoles = {});

// The URI for messages: user, host, port and database, never a password or
// other parameters. The text itself when it is not a URI libpq understands.
std::string PostgresDisplayName(const std::string& uri);
// A store's name for messages: a URI as PostgresDisplayName shows it, a path as it is.
std::string RecordsShownAs(const std::string& where);

}  // namespace brevon::line
