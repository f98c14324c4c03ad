#include "project/project_document.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "common/messages.h"

namespace brevon {
namespace {

// 64-bit FNV-1a: enough to tell an edited project from a saved one.
constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

// h carries over from one call to the next, so the digest depends on the order of the calls as
// well as on the bytes. The product wraps at 64 bits, as FNV-1a expects.
void Mix(uint64_t& h, const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= kFnvPrime;
    }
}

}  // namespace

ProjectDocument::ProjectDocument() {
    cleanFingerprint_ = fingerprint();
    // Editors, row writers and rebuilds all change the project through the model.
    model_.addObserver(*this);
}

ProjectDocument::~ProjectDocument() { model_.removeObserver(*this); }

bool ProjectDocument::edit(Table t, uint32_t entry, const EntryState& after, bool typing) {
    if (entry >= project_.entryCount(t)) return false;
    EntryState before = project_.entryState(t, entry);
    if (history_ == nullptr || before.sameValue(after)) return model_.setEntryState(t, entry, after);
    HistoryStep step{{EntryEdit{t, entry, std::move(before), after}}, EditStepText(t, entry), typing};
    history_->record(std::move(step), false);
    return true;
}

void ProjectDocument::endTyping() {
    if (history_ != nullptr) history_->endTyping();
}

void ProjectDocument::applyStep(const HistoryStep& step, EditStep how) {
    if (how == EditStep::Undo) {
        for (auto e = step.edits.rbegin(); e != step.edits.rend(); ++e)
            model_.setEntryState(e->table, e->entry, e->before, true);
        return;
    }
    for (const EntryEdit& e : step.edits) model_.setEntryState(e.table, e.entry, e.after, how != EditStep::Do);
}

void ProjectDocument::historyCleanChanged() { recheck(); }

void ProjectDocument::replaceProject(Project project) {
    if (history_ != nullptr) history_->clear();
    model_.replace(std::move(project));
}

void ProjectDocument::contentChanged() {
    if (!onDirty) {
        recheck();
        return;
    }
    if (dirty_) return;
    dirty_ = true;
    onDirty();
}

void ProjectDocument::markNew() {
    // Still modified against the last save: only the way back is gone.
    if (history_ != nullptr) history_->clear();
    settle();
    if (fileName_.empty()) return;
    fileName_.clear();
    changed();
}

void ProjectDocument::markClean(const std::string& fileName) {
    dirty_ = false;
    if (!fileName.empty()) lastFolder_ = std::filesystem::path(fileName).parent_path().string();
    fileName_ = fileName;
    cleanFingerprint_ = fingerprint();
    modified_ = !historyClean();
    changed();
}

void ProjectDocument::markSaved(const std::string& fileName) {
    if (history_ != nullptr) history_->markClean();
    markClean(fileName);
}

void ProjectDocument::markLoaded(const std::string& fileName) {
    if (history_ != nullptr) history_->clear();
    markClean(fileName);
}

void ProjectDocument::setStatus(std::string text) {
    status_ = std::move(text);
    changed();
}

std::string ProjectDocument::title(const std::string& applicationTitle) const {
    if (!project_.exists() && fileName_.empty()) return applicationTitle;
    const std::string name = fileName_.empty() ? FormatMessage(MessageId::UntitledProject)
                                               : std::filesystem::path(fileName_).filename().string();
    return applicationTitle + " - " + name + (modified_ ? "*" : "");
}

void ProjectDocument::recheck() {
    dirty_ = false;
    const bool now = !historyClean() || fingerprint() != cleanFingerprint_;
    if (now == modified_) return;
    modified_ = now;
    changed();
}

uint64_t ProjectDocument::fingerprint() const {
    // The values a project file would hold, not the cell texts: a text the
    // editors only reformat is no change.
    uint64_t h = kFnvOffset;
    const TokenProperties& props = project_.properties();
    for (size_t i = 0; i < 8; ++i) {
        const uint32_t v = props[i];
        Mix(h, &v, sizeof v);
    }
    // Only the entries of the tables' sizes: an empty table's stale entry is no project data.
    const auto entries = [](uint32_t size, size_t stored) { return std::min<size_t>(size, stored); };
    const auto& passwords = project_.passwords();
    for (size_t i = 0; i < entries(props.PasswordTableSize, passwords.size()); ++i) {
        Mix(h, passwords[i].key.data(), passwords[i].key.size());
        Mix(h, &passwords[i].config1, 1);
        Mix(h, &passwords[i].config2, 1);
    }
    const auto& memory = project_.memory();
    for (size_t i = 0; i < entries(props.NVMemorySize, memory.size()); ++i) {
        const uint8_t locked = memory[i].locked ? 1 : 0;
        Mix(h, memory[i].data.data(), memory[i].data.size());
        Mix(h, &locked, 1);
    }
    const auto& counters = project_.counters();
    for (size_t i = 0; i < entries(props.CounterTableSize, counters.size()); ++i) {
        const uint32_t value = counters[i].value;
        Mix(h, &value, sizeof value);
        Mix(h, &counters[i].config1, 1);
        Mix(h, &counters[i].config2, 1);
    }
    return h;
}

void ProjectDocument::changed() {
    if (onChanged) onChanged();
}

TokenWrites::TokenWrites(ProjectDocument& document, std::string text)
    : document_(document), before_(document.project()), text_(std::move(text)) {}

TokenWrites::~TokenWrites() {
    EditHistory* history = document_.history_;
    if (history == nullptr) return;
    const Project& now = document_.project_;
    // Token operations write rows, never the sizes; should one ever change
    // them, nothing before it can be put back row by row.
    if (now.properties() != before_.properties()) {
        history->clear();
        return;
    }
    HistoryStep step{{}, std::move(text_), false};
    for (const Table t : {Table::Passwords, Table::Memory, Table::Counters}) {
        for (uint32_t i = 0; i < now.entryCount(t); ++i) {
            EntryState was = before_.entryState(t, i);
            EntryState is = now.entryState(t, i);
            if (!was.sameValue(is)) step.edits.push_back(EntryEdit{t, i, std::move(was), std::move(is)});
        }
    }
    if (!step.edits.empty()) history->record(std::move(step), true);
}

std::string EditStepText(Table table, uint32_t entry) {
    const unsigned n = entry;
    switch (table) {
        case Table::Passwords:
            return FormatMessage(MessageId::HistoryPasswordEdit, n);
        case Table::Memory:
            return FormatMessage(MessageId::HistorySectorEdit, n);
        case Table::Counters:
            break;
    }
    return FormatMessage(MessageId::HistoryCounterEdit, n);
}

std::string CountText(uint32_t n, std::string_view one, std::string_view few, std::string_view many) {
    const uint32_t tens = n % 100;
    const uint32_t units = n % 10;
    const std::string_view word = n == 1 ? one : (units >= 2 && units <= 4 && (tens < 12 || tens > 14)) ? few : many;
    return std::to_string(n) + " " + std::string(word);
}

std::string SectorCountText(uint32_t n) {
    return CountText(n, MessageText(MessageId::RowWordSector), MessageText(MessageId::StatusLineSectorsFew),
                     MessageText(MessageId::StatusLineSectorsMany));
}

std::string CounterCountText(uint32_t n) {
    return CountText(n, MessageText(MessageId::RowWordCounter), MessageText(MessageId::StatusLineCountersFew),
                     MessageText(MessageId::StatusLineCountersMany));
}

}  // namespace brevon
