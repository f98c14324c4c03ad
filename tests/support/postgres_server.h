#pragma once
// The tests' PostgreSQL server (scripts/postgres-test-server.sh, started by
// the ctest fixture `postgres`): where it listens, a fresh database per test
// (dropped again at the end), and SQL run by the server's superuser. When no
// server could be started the test skips with the reason, unless
// BREVON_REQUIRE_POSTGRES=1 (CI), where that is a failure.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>

namespace brevon::test {

struct PostgresServer {
    std::string host;         // the socket's directory
    std::string user;         // its superuser
    std::string unavailable;  // why there is none
    std::string stateFile;

    static PostgresServer FromState(const std::string& path) {
        PostgresServer s;
        s.stateFile = path;
        std::ifstream in(path);
        if (!in) {
            s.unavailable = "no test server state at '" + path + "' (run the tests through ctest)";
            return s;
        }
        std::string line;
        while (std::getline(in, line)) {
            const auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
            if (key == "host") s.host = value;
            else if (key == "user") s.user = value;
            else if (key == "unavailable") s.unavailable = value;
        }
        if (s.unavailable.empty() && s.host.empty()) s.unavailable = "the test server state names no server";
        return s;
    }
    // The fixture's server.
    static PostgresServer Shared() {
        const char* state = std::getenv("BREVON_TEST_POSTGRES");
        return FromState(state != nullptr ? state : "");
    }

    std::string uri(const std::string& db, const std::string& as = "") const {
        return "postgresql:///" + db + "?host=" + host + "&user=" + (as.empty() ? user : as);
    }
};

inline bool PostgresRequired() {
    const char* v = std::getenv("BREVON_REQUIRE_POSTGRES");
    return v != nullptr && std::string(v) == "1";
}

// Runs SQL as the superuser on `db`; the error text, empty on success.
inline std::string PgExec(const PostgresServer& server, const std::string& db, const std::string& sql,
                          std::string* firstValue = nullptr) {
    PGconn* c = PQconnectdb(server.uri(db).c_str());
    std::string error;
    if (PQstatus(c) != CONNECTION_OK) {
        error = PQerrorMessage(c);
    } else {
        PGresult* r = PQexec(c, sql.c_str());
        const auto st = PQresultStatus(r);
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) error = PQresultErrorMessage(r);
        else if (firstValue != nullptr) *firstValue = PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
        PQclear(r);
    }
    PQfinish(c);
    return error;
}

// A database of its own for one test, on the fixture's server.
class PostgresDatabase {
public:
    explicit PostgresDatabase(PostgresServer server = PostgresServer::Shared()) : server_(std::move(server)) {
        if (!server_.unavailable.empty()) return;
        static std::atomic<int> counter{0};
        name_ = "brevon_t" + std::to_string(getpid()) + "_" + std::to_string(counter++);
        error_ = PgExec(server_, "postgres", "CREATE DATABASE " + name_);
        if (!error_.empty()) name_.clear();
    }
    ~PostgresDatabase() {
        if (!name_.empty()) PgExec(server_, "postgres", "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    }
    PostgresDatabase(const PostgresDatabase&) = delete;
    PostgresDatabase& operator=(const PostgresDatabase&) = delete;

    bool ready() const { return !name_.empty(); }
    // Why there is none: the server's absence or the failed CREATE DATABASE.
    std::string why() const { return server_.unavailable.empty() ? error_ : server_.unavailable; }
    const std::string& name() const { return name_; }
    const PostgresServer& server() const { return server_; }
    std::string uri(const std::string& as = "") const { return server_.uri(name_, as); }
    std::string exec(const std::string& sql, std::string* firstValue = nullptr) const {
        return PgExec(server_, name_, sql, firstValue);
    }

private:
    PostgresServer server_;
    std::string name_;
    std::string error_;
};

}  // namespace brevon::test

// Skips the test when there is no server, except where it is required (CI).
#define BREVON_NEED_POSTGRES(db)                                                                 \
    do {                                                                                         \
        if (!(db).ready()) {                                                                     \
            if (::brevon::test::PostgresRequired()) FAIL() << "no PostgreSQL server: " << (db).why(); \
            GTEST_SKIP() << "no PostgreSQL server for this test: " << (db).why();                \
        }                                                                                        \
    } while (0)
