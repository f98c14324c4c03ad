#pragma once
// SQL that takes a current PostgreSQL records store back to an older layout,
// its rows kept: the stores that earlier versions left on servers.
#include <string>

namespace brevon::test {

// What version 7 added: the serial marks and gaps and the functions of one round trip.
inline const std::string kPgUndoVersionSeven =
    "DROP FUNCTION brevon_reserve(BIGINT, BIGINT, BIGINT, BIGINT, BIGINT, TEXT, TEXT, TEXT, TEXT, BIGINT, TEXT,"
    " INTEGER[], TEXT[], TEXT[]); DROP FUNCTION brevon_record_id(); DROP FUNCTION brevon_flush();"
    " DROP FUNCTION brevon_complete(BIGINT, TEXT, TEXT, TEXT, BIGINT); DROP TRIGGER tokens_serial_given_back ON tokens;"
    " DROP FUNCTION brevon_serial_given_back(); DROP TABLE serial_marks; DROP TABLE serial_gaps;";

// What version 6 added: the guards, the run locks' policies and the function that marks runs.
inline const std::string kPgUndoVersionSix =
    kPgUndoVersionSeven +
    "DROP FUNCTION brevon_holds(BIGINT) CASCADE; DROP FUNCTION brevon_tokens_guard() CASCADE;"
    " DROP FUNCTION brevon_token_keys_guard() CASCADE; DROP FUNCTION brevon_interrupt_run(BIGINT, TEXT, TEXT);"
    " DROP POLICY tokens_read ON tokens; DROP POLICY token_keys_read ON token_keys;"
    " ALTER TABLE tokens DISABLE ROW LEVEL SECURITY; ALTER TABLE token_keys DISABLE ROW LEVEL SECURITY;";

// Back to version 3: what versions 4 to 7 added goes.
inline const std::string kPgDowngradeToVersionThree =
    kPgUndoVersionSix + "DROP TABLE exports;" +
    "ALTER TABLE tokens DROP CONSTRAINT tokens_status, ADD CONSTRAINT tokens_status CHECK(status IN"
    " ('pending', 'ok', 'failed', 'interrupted', 'not-verified', 'unconfirmed')),"
    " DROP COLUMN reservation; DROP INDEX tokens_station; ALTER TABLE batches DROP COLUMN name;"
    " DROP TABLE named_batches; DROP TABLE serial_lock; UPDATE schema_version SET version = 3";

}  // namespace brevon::test
