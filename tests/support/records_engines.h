#pragma once
// A records store on the tests' PostgreSQL server seen from outside the
// store, for the tests that run on both engines: everything it holds, and
// another session that keeps every writer out of its records for a while.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <sstream>
#include <string>

#include "support/postgres_server.h"

namespace brevon::test {

// Every table of the store, its rows in order, as text (bytea in hex, as a dump shows them).
inline std::string PgStoreDigest(const PostgresDatabase& db) {
    std::string tables, all;
    EXPECT_EQ(db.exec("SELECT coalesce(string_agg(tablename, ' ' ORDER BY tablename), '') FROM pg_tables"
                      " WHERE schemaname = 'public'",
                      &tables),
              "");
    std::istringstream names(tables);
    for (std::string table; names >> table;) {
        std::string rows;
        EXPECT_EQ(db.exec("SELECT coalesce(string_agg(t::text, ' ' ORDER BY t::text), '') FROM " + table + " t", &rows),
                  "");
        all += table + ": " + rows + "\n";
    }
    return all;
}

// Another session holds the records table against every writer (readers go
// on) until the returned object goes.
inline std::shared_ptr<void> PgHoldRecords(const std::string& uri) {
    PGconn* other = PQconnectdb(uri.c_str());
    EXPECT_EQ(PQstatus(other), CONNECTION_OK) << PQerrorMessage(other);
    PGresult* r = PQexec(other, "BEGIN; LOCK TABLE tokens IN EXCLUSIVE MODE");
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
    PQclear(r);
    return std::shared_ptr<void>(other, [](void* c) {
        PQclear(PQexec(static_cast<PGconn*>(c), "ROLLBACK"));
        PQfinish(static_cast<PGconn*>(c));
    });
}

}  // namespace brevon::test
