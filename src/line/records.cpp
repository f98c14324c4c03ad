#include "line/records.h"

#include <unistd.h>

#include "line/sqlite_records.h"

namespace brevon::line {

const char* StatusName(RecordStatus status) {
    switch (status) {
        case RecordStatus::Pending: return "pending";
        case RecordStatus::Ok: return "ok";
        case RecordStatus::Failed: return "failed";
        case RecordStatus::Interrupted: return "interrupted";
        case RecordStatus::NotVerified: return "not-verified";
        case RecordStatus::Unconfirmed: return "unconfirmed";
    }
    return "pending";
}

RecordStatus StatusFromName(std::string_view s) {
    if (s == "ok") return RecordStatus::Ok;
    if (s == "failed") return RecordStatus::Failed;
    if (s == "interrupted") return RecordStatus::Interrupted;
    if (s == "not-verified") return RecordStatus::NotVerified;
    if (s == "unconfirmed") return RecordStatus::Unconfirmed;
    return RecordStatus::Pending;
}

std::string LocalStation() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

bool IsPostgresUri(std::string_view where) {
    return where.rfind("postgresql://", 0) == 0 || where.rfind("postgres://", 0) == 0;
}

namespace {

// The URI without the password it may carry (user:password@host), for messages.
std::string WithoutPassword(const std::string& uri) {
    const size_t scheme = uri.find("://");
    const size_t authorityEnd = uri.find_first_of("/?#", scheme + 3);
    const size_t at = uri.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
    if (scheme == std::string::npos || at == std::string::npos || at < scheme) return uri;
    const size_t colon = uri.find(':', scheme + 3);
    if (colon == std::string::npos || colon > at) return uri;
    return uri.substr(0, colon) + uri.substr(at);
}

}  // namespace

ResultOr<std::unique_ptr<RecordsStore>> OpenRecordsStore(const std::string& where, OpenMode mode) {
    if (IsPostgresUri(where))
        return Result::Fail(MessageId::LineRecordsUnusable, "The records database '" + WithoutPassword(where) +
                                                                "' cannot be used: this build has no PostgreSQL engine");
    return SqliteRecordsStore::Open(where, mode);
}

}  // namespace brevon::line
