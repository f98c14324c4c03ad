/*
 * Maps record statuses to their stored names and back, builds this machine's station name, and
 * picks the engine for a store from the form of `where` alone. No state is kept between calls.
 */
#include "line/records.h"

#include <unistd.h>

#include "line/process_identity.h"
#include "line/records_postgres.h"
#include "line/sqlite_records.h"

namespace brevon::line {

// These names are stored data: after renaming one, rows written earlier read back as pending
// through StatusFromName.
const char* StatusName(RecordStatus status) {
    switch (status) {
        case RecordStatus::Pending: return "pending";
        case RecordStatus::Ok: return "ok";
        case RecordStatus::Failed: return "failed";
        case RecordStatus::Interrupted: return "interrupted";
        case RecordStatus::NotVerified: return "not-verified";
        case RecordStatus::Unconfirmed: return "unconfirmed";
        case RecordStatus::Discarded: return "discarded";
        case RecordStatus::Withdrawn: return "withdrawn";
    }
    return "pending";
}

RecordStatus StatusFromName(std::string_view s) {
    if (s == "ok") return RecordStatus::Ok;
    if (s == "failed") return RecordStatus::Failed;
    if (s == "interrupted") return RecordStatus::Interrupted;
    if (s == "not-verified") return RecordStatus::NotVerified;
    if (s == "unconfirmed") return RecordStatus::Unconfirmed;
    if (s == "discarded") return RecordStatus::Discarded;
    if (s == "withdrawn") return RecordStatus::Withdrawn;
    return RecordStatus::Pending;
}

std::string HostName() {
    char name[256] = {};
    // The last byte stays zero, so a name cut short by gethostname still ends.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

std::string LocalStation() {
    const std::string machine = CurrentProcess().machineId;
    std::string name = HostName();
    // A 60-byte host name grows to 69 bytes here, so the return cuts it to 55 + 1 + 8 = 64,
    // keeping the machine's digits whole.
    if (machine.size() >= 8) name += "-" + machine.substr(0, 8);
    // Within the 64 bytes a station's name may have.
    return name.size() <= 64 ? name : name.substr(0, 55) + "-" + machine.substr(0, 8);
}

bool IsPostgresUri(std::string_view where) {
    return where.rfind("postgresql://", 0) == 0 || where.rfind("postgres://", 0) == 0;
}

ResultOr<std::unique_ptr<RecordsStore>> OpenRecordsStore(const std::string& where, OpenMode mode,
                                                         const std::vector<std::string>& stationRoles) {
    if (IsPostgresUri(where)) return OpenPostgresStore(where, mode, stationRoles);
    // Refused before Open, so a call with roles leaves no new file behind.
    if (!stationRoles.empty())
        return Result::Fail(MessageId::LineRecordsUnusable, FormatMessage(MessageId::LineStoreFileNoRoles, where.c_str()));
    return SqliteRecordsStore::Open(where, mode);
}

}  // namespace brevon::line
