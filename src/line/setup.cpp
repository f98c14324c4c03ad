/*
 * Turns the operator's options into a begun batch in two steps. ParseLineOptions works on the
 * options alone and yields a plan and the data file's text; SetUpLine takes both, checks them
 * against the project, and then gets the password, opens the store, unlocks its keys and begins
 * the batch. The checks that write nothing come first, so a refusal there leaves no store and no
 * batch behind. Results are built in locals and handed over on success, except that SetUpLine
 * fills in the caller's plan (rows, station) as it goes. ProjectVerifiable and NothingProven judge
 * what a verification can show, before and after programming.
 */
#include "line/setup.h"

#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include "files/project_file.h"
#include "frame/protocol.h"
#include "frame/settings.h"
#include "line/hashing.h"
#include "line/outcome_journal.h"
#include "line/records_postgres.h"
#include "line/stations.h"
#include "platform/platform.h"
#include "platform/text_codec.h"
#include "project/project_passwords.h"
#include "token/commands.h"
#include "token/session.h"

namespace brevon::line {

namespace {

Result Refuse(MessageId code, std::string text) { return Result::Fail(code, std::move(text)); }

// Table sizes come from the project's properties; the cap keeps a loop over rows from going past
// kMaxTableEntries. A size of 0 means the loops do not run at all.
uint32_t Rows(uint32_t size) { return std::min(size, kMaxTableEntries); }

// Whether a project counter counts the reads or cipher uses verification would make.
bool AnyCounterWith(const Project& project, uint8_t bits1, uint8_t bits2) {
    for (uint32_t i = 0; i < Rows(project.properties().CounterTableSize); ++i) {
        uint32_t value = 0;
        uint8_t c1 = 0, c2 = 0;
        project.GetCntRow(static_cast<uint8_t>(i), value, c1, c2);
        // One matching bit in either byte is enough. A mask of 0 leaves its byte out:
        // (BRVNCC0_NVMEM_READ, 0) looks at c1 alone, (0, BRVNCC1_PASS) at c2 alone.
        if ((c1 & bits1) != 0 || (c2 & bits2) != 0) return true;
    }
    return false;
}

// Whether the project holds a password that can open a session with the rights the command needs;
// which password it would be does not matter here.
bool SessionFor(const Project& project, Opcode command) {
    const CommandRights rights = RightsFor(command);
    return ChooseSessionPassword(ProjectPasswords(project), rights.mask1, rights.mask2).has_value();
}

}  // namespace

// The code's family decides, so a new refusal is classed by the family it is given and needs no
// change here.
bool IsOptionRefusal(MessageId code) { return FamilyOf(code) == MessageFamily::OptionRefused; }

Result ParseLineOptions(const LineOptions& options, const LineFieldNames& names, LinePlan& plan,
                        std::string& dataText) {
    // Filled apart from the caller's plan and moved out at the end: a refusal half way leaves
    // `plan` and `dataText` as they were.
    LinePlan parsed;
    if (options.count) {
        // A count of 0 is refused, while a count not given leaves the plan's own default in place.
        if (*options.count == 0) return Result::FailMessage(MessageId::LineCountZero, names.count.c_str());
        parsed.count = *options.count;
    }
    parsed.format = options.format;
    parsed.formatPresent = options.format && options.formatPresent;
    parsed.dataRestartName = names.dataRestart;
    parsed.formatPresentName = names.formatPresent;
    // The default goes in first, so the plan holds a format password whether or not one is given.
    // A given one is parsed only when formatting is on; otherwise its text is not looked at.
    std::copy(Settings().defaultFormatPassword.begin(), Settings().defaultFormatPassword.end(),
              parsed.formatPassword.begin());
    if (options.format && !options.formatPassword.empty()) {
        if (Result r = ParseFormatPassword(options.formatPassword, parsed.formatPassword, names.formatPassword); !r)
            return r;
    }
    if (!options.serial.empty()) {
        SerialPlacement placement;
        if (Result r = ParseSerialOption(options.serial, placement, names.serial); !r) return r;
        parsed.serial = placement;
    }
    if (!options.randomKeys.empty()) {
        if (Result r = ParseKeyList(options.randomKeys, parsed.randomKeys, names.randomKeys); !r) return r;
    }
    if (options.records.empty())
        return Refuse(MessageId::LineNoRecords, FormatMessage(MessageId::LineNoRecords, names.records.c_str()));
    // Only a station not given falls back to the local name. One given as an empty text stays
    // empty and is judged as a name, and the fallback passes through the same check.
    parsed.station = options.station.value_or(LocalStation());
    if (Result r = CheckStationName(parsed.station, names.station); !r) return r;
    if (options.batch) {
        if (Result r = CheckBatchName(*options.batch, names.batch); !r) return r;
        parsed.batchName = *options.batch;
    }
    std::string text;
    if (!options.data.empty()) {
        if (Result r = ReadDataFile(options.data, text, names.data); !r) return r;
        parsed.haveData = true;
        parsed.dataName = options.data;
        // The hash is taken from the text that is handed on for parsing, not from a second read,
        // so the rows programmed later are those of the content this hash names, even if the file
        // changes meanwhile.
        parsed.dataHash = TextSha256(text);
        parsed.dataRestart = options.dataRestart;
    }
    plan = std::move(parsed);
    dataText = std::move(text);
    return {};
}

namespace {

// The data file parsed against the project's tables and the plan checked: all wrong options.
Result CheckPlanWithData(const Project& project, LinePlan& plan, const std::string& dataText,
                         const LineFieldNames& names) {
    // Rows can be parsed only now, as they depend on the project's tables. They must be in the
    // plan before CheckPlan sees it.
    if (plan.haveData) {
        // A file that does not parse is a wrong option as a whole, whatever its fault.
        if (Result r = ParseDataCsv(dataText, project.properties(), plan.rows); !r)
            return Result::FailMessage(MessageId::LineDataError, names.data.c_str(), plan.dataName.c_str(),
                                       r.message().c_str());
    }
    // Its refusals are all wrong options (or a table too large for the program).
    return CheckPlan(plan, project.properties(), names);
}

// The records password random keys are sealed with; none is asked for without them.
Result TakeRecordsPassword(const LinePlan& plan, const RecordsPasswordSource& recordsPassword,
                           const LineFieldNames& names, platform::SecureString& password) {
    // Without random keys the source is never called, so the operator is not asked, and the
    // password stays empty.
    if (plan.randomKeys.empty()) return {};
    // The source may itself be empty, and calling an empty std::function throws. Without one the
    // password stays empty and is refused below.
    if (recordsPassword) {
        ResultOr<platform::SecureString> given = recordsPassword();
        if (!given) return given.result();
        password = std::move(given).value();
    }
    if (password.empty())
        return Result::FailMessage(MessageId::LineRecordsPasswordEmpty, names.recordsPassword.c_str());
    return {};
}

// Opens the store and rewords a failure for the operator. A missing store keeps its own code,
// because its text can name the option that would create it; other failures become
// LineRecordsUnusable.
ResultOr<std::unique_ptr<RecordsStore>> OpenStoreFor(const std::string& records, const LineFieldNames& names,
                                                     bool createRecords) {
    auto opened = OpenRecordsStore(records, createRecords ? OpenMode::CreateIfMissing : OpenMode::MustExist);
    // A server's URI is shown with user, host and database only.
    if (!opened && opened.code() == MessageId::LineRecordsMissing)
        return Refuse(MessageId::LineRecordsMissing,
                      FormatMessage(MessageId::LineRecordsMissing, names.records.c_str(),
                                    RecordsShownAs(records).c_str(), names.createRecords.c_str()));
    if (!opened)
        // The store's own words say which store and why; the field comes first.
        return Refuse(MessageId::LineRecordsUnusable, opened.result().prefixed(names.records + ": ").text());
    return opened;
}

Result UnlockStoreKeys(RecordsStore& store, const platform::SecureString& password, const LineFieldNames& names) {
    // A wrong password names the password field and nothing more; other failures carry the store's
    // own text. The store refuses an empty password too, but TakeRecordsPassword has already
    // turned that away.
    const Result unlocked = store.unlockKeys(password.view());
    if (unlocked) return {};
    if (unlocked.code() == MessageId::LineRecordsPasswordWrong)
        return Refuse(MessageId::LineRecordsPasswordWrong,
                      FormatMessage(MessageId::LineRecordsPasswordWrong, names.recordsPassword.c_str()));
    return Refuse(
        MessageId::LineRecordsKeysFailed,
        FormatMessage(MessageId::LineRecordsKeysFailed, names.recordsPassword.c_str(), unlocked.text().c_str()));
}

// The project's hash and the batch begun (or joined) under it.
Result BeginBatchFor(RecordsStore& store, const Project& project, LinePlan& plan, const LineFieldNames& names,
                     LineBatch& out) {
    // Hashed before the store is asked for anything, so a failure here writes no batch.
    const ResultOr<std::string> hashed = ProjectHash(project);
    if (!hashed)
        return Refuse(MessageId::LineBatchFailed,
                      FormatMessage(MessageId::LineBatchFailed, names.records.c_str(), hashed.result().text().c_str()));
    // Filled into the plan itself, so that the caller's plan names the same station as the batch.
    if (plan.station.empty()) plan.station = LocalStation();
    const auto batch = store.beginBatch(*hashed, plan.describe(), plan.station, plan.batchName, plan.batchOptions());
    // A refused join is the fault of the batch option and is reported under its name; other
    // failures are reported under the records option.
    if (!batch && batch.code() == MessageId::LineBatchJoinRefused)
        return Refuse(MessageId::LineBatchJoinRefused, FormatMessage(MessageId::LineBatchJoinRefused,
                                                                     names.batch.c_str(), batch.result().text().c_str()));
    if (!batch)
        return Refuse(MessageId::LineBatchFailed,
                      FormatMessage(MessageId::LineBatchFailed, names.records.c_str(), batch.result().text().c_str()));
    out.batch = *batch;
    out.projectHash = *hashed;
    return {};
}

}  // namespace

Result SetUpLine(const Project& project, LinePlan& plan, const std::string& dataText, const std::string& records,
                 const LineFieldNames& names, const RecordsPasswordSource& recordsPassword, LineBatch& out,
                 bool createRecords) {
    if (Result r = CheckPlanWithData(project, plan, dataText, names); !r) return r;
    std::vector<std::string> warnings;
    // Only a warning: the line may still run. It reaches the caller together with a begun batch; a
    // refusal further down drops it.
    if (!ProjectVerifiable(project)) warnings.push_back(FormatMessage(MessageId::LineNotVerifiable));

    // The password first: an empty one is refused before a store file is made for it.
    platform::SecureString password;  // wiped when it goes
    if (Result r = TakeRecordsPassword(plan, recordsPassword, names, password); !r) return r;
    // Before the store: a run that could keep no outcome journal writes no batch and marks nothing.
    if (const Result journal = OutcomeJournal::CheckDirectory(DefaultJournalDirectory()); !journal)
        return Refuse(MessageId::LineJournalUnusable,
                      FormatMessage(MessageId::LineJournalUnusable, journal.text().c_str()));
    auto opened = OpenStoreFor(records, names, createRecords);
    if (!opened) return opened.result();
    std::unique_ptr<RecordsStore> store = std::move(opened).value();
    // Unlocked before the batch begins, so a wrong password leaves no batch behind. On a store
    // with no key protection yet, this call sets it up from the password given.
    if (!plan.randomKeys.empty()) {
        if (Result r = UnlockStoreKeys(*store, password, names); !r) return r;
    }
    // `out` is not touched until the batch exists. On an earlier return the local store is
    // destroyed, and the caller's LineBatch stays as it was.
    LineBatch begun;
    if (Result r = BeginBatchFor(*store, project, plan, names, begun); !r) return r;
    out.store = std::move(store);
    out.batch = begun.batch;
    out.projectHash = begun.projectHash;
    out.warnings = std::move(warnings);
    return {};
}

ResultOr<std::string> ProjectHash(const Project& project) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr)
        return Result::Fail(MessageId::LineBatchFailed, MessageText(MessageId::LineProjectHashFailed).data());
    // `ok` is chained through every step: after the first failure the later OpenSSL calls are
    // skipped, but the context is still freed before the result is looked at.
    bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    uint8_t head[8];
    ok = ok && ForEachProjectRecord(project, [&](uint32_t tag, const uint8_t* data, uint32_t length) {
             // Each record is hashed behind eight bytes of tag and length: tag 2 with 5 bytes of
             // data starts 00 00 00 02 00 00 00 05. The length makes the record borders part of
             // the hash, and the fixed byte order gives one hash on every machine.
             PutU32BE(head, tag);
             PutU32BE(head + 4, length);
             return EVP_DigestUpdate(ctx, head, sizeof head) == 1 && EVP_DigestUpdate(ctx, data, length) == 1;
         });
    uint8_t digest[32];
    unsigned n = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &n) == 1 && n == sizeof digest;
    EVP_MD_CTX_free(ctx);  // the context's copy of the last block is cleansed by OpenSSL
    if (!ok) return Result::Fail(MessageId::LineBatchFailed, MessageText(MessageId::LineProjectHashFailed).data());
    return HexEncode(digest, HexCase::Lower);
}

// The rules VerifyToken sorts rows by, from the project alone.
bool ProjectVerifiable(const Project& project) {
    if (!project.exists()) return false;
    const TokenProperties& p = project.properties();
    for (uint32_t i = 0; i < Rows(p.CounterTableSize); ++i) {
        uint32_t value = 0;
        uint8_t c1 = 0, c2 = 0;
        project.GetCntRow(static_cast<uint8_t>(i), value, c1, c2);
        // One counter that may be read, with a session to read it in, settles the question; the
        // ways below are tried only when there is none.
        if ((c1 & BRVNCC0_READ) != 0 && SessionFor(project, Opcode::CntRead)) return true;
    }
    // Sectors help only if no counter counts memory reads, since verifying would then change the
    // token.
    if (Rows(p.NVMemorySize) > 0 && !AnyCounterWith(project, BRVNCC0_NVMEM_READ, 0) && SessionFor(project, Opcode::MemRead))
        return true;
    // Passwords are the last way left. A counter that counts their use would be changed by trying
    // them, so there is nothing more to look for.
    if (AnyCounterWith(project, 0, BRVNCC1_PASS)) return false;
    const bool canEncrypt = SessionFor(project, Opcode::Encrypt);
    const bool canDecrypt = SessionFor(project, Opcode::Decrypt);
    for (uint32_t i = 0; i < Rows(p.PasswordTableSize); ++i) {
        uint8_t key[16];
        uint8_t c1 = 0, c2 = 0;
        project.GetPassRow(static_cast<uint8_t>(i), key, c1, c2);
        // Only the rights in c2 are needed, but GetPassRow hands out the key as well, so the copy
        // is wiped in each round before any return.
        platform::SecureWipe(key, sizeof key);
        // The right and the session must be for the same direction: a password that may only
        // encrypt proves nothing when the project offers a session for decrypting alone.
        if ((canEncrypt && (c2 & BRVNPC1_ENCRYPT_PASS) != 0) || (canDecrypt && (c2 & BRVNPC1_DECRYPT_PASS) != 0))
            return true;
    }
    return false;
}

bool NothingProven(const VerifyReport& report) {
    // Refusals alone prove nothing: the check must have compared a sector, a
    // counter's value or a key with the project.
    return report.equal() && !report.checkedSomething;
}

}  // namespace brevon::line
