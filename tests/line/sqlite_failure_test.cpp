// What a SQLite failure carries: the system's reason and number for an I/O
// failure only, never a reason left over from an earlier one.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

#include "line/sqlite_records.h"
#include "reliability/scratch_dir.h"

namespace brevon::line {
namespace {

using test::ScratchDir;

// One statement that must fail on a connection that has already had an I/O failure, and the code
// expected for it.
struct LaterFailure {
    const char* name;
    const char* sql;
    int code;  // SQLite's extended code
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would show the
// struct's raw bytes.
void PrintTo(const LaterFailure& f, std::ostream* out) { *out << f.name; }

class SqliteFailureAfterIo : public ::testing::TestWithParam<LaterFailure> {};

TEST_P(SqliteFailureAfterIo, CarriesNoErrnoOfTheEarlierIoFailure) {
    ScratchDir dir;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir.path().string() + "/store.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              nullptr),
              SQLITE_OK);
    // Without this, sqlite3_exec reports only primary codes, so the four constraint cases would
    // all look like SQLITE_CONSTRAINT.
    sqlite3_extended_result_codes(db, 1);
    // Each later statement trips one rule: 1 is already stored, -1 breaks the CHECK, and NULL
    // passes the CHECK (its result is unknown), so only NOT NULL stops it. Table f has no
    // constraint, just the trigger that aborts.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE t(x INTEGER UNIQUE NOT NULL CHECK(x > 0));"
                           "CREATE TABLE f(y INTEGER); CREATE TRIGGER f_guard BEFORE INSERT ON f"
                           " BEGIN SELECT RAISE(ABORT, 'final'); END;"
                           "INSERT INTO t VALUES(1);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // An I/O failure first: a database in a directory that does not exist.
    const std::string missing = "ATTACH '" + dir.path().string() + "/no/such/dir/other.db' AS other";
    // SQLite creates a missing database file but not its directories, so the open fails with
    // ENOENT while the main database stays usable.
    ASSERT_NE(sqlite3_exec(db, missing.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    const Result io = SqliteFailure(db, MessageId::LineRecordWriteFailed, "attach");
    EXPECT_EQ(io.source(), ErrorSource::System) << io.text();
    EXPECT_EQ(io.number(), ENOENT) << io.text();
    EXPECT_NE(io.text().find(std::strerror(ENOENT)), std::string::npos) << io.text();

    const LaterFailure& later = GetParam();
    // It has to be the same handle: SQLite keeps the last system errno per connection, and a fresh
    // one would have nothing stale to carry over.
    ASSERT_NE(sqlite3_exec(db, later.sql, nullptr, nullptr, nullptr), SQLITE_OK);
    const Result failed = SqliteFailure(db, MessageId::LineRecordWriteFailed, "write");
    EXPECT_EQ(failed.source(), ErrorSource::Sqlite) << failed.text();
    EXPECT_EQ(failed.number(), later.code) << failed.text();
    // The text is checked separately, as a stale reason could appear there even with the right
    // source and number.
    EXPECT_EQ(failed.text().find(std::strerror(ENOENT)), std::string::npos) << failed.text();
    sqlite3_close_v2(db);
}

// The first four fail while running; NoTable already fails when prepared, with a plain primary
// code. Names become test-name suffixes, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Failures, SqliteFailureAfterIo,
    ::testing::Values(LaterFailure{"Unique", "INSERT INTO t VALUES(1)", SQLITE_CONSTRAINT_UNIQUE},
                      LaterFailure{"NotNull", "INSERT INTO t VALUES(NULL)", SQLITE_CONSTRAINT_NOTNULL},
                      LaterFailure{"Check", "INSERT INTO t VALUES(-1)", SQLITE_CONSTRAINT_CHECK},
                      LaterFailure{"Trigger", "INSERT INTO f VALUES(1)", SQLITE_CONSTRAINT_TRIGGER},
                      LaterFailure{"NoTable", "SELECT * FROM nowhere", SQLITE_ERROR}),
    [](const ::testing::TestParamInfo<LaterFailure>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace brevon::line
