#include "project/project_model.h"

#include <algorithm>
#include <utility>

namespace brevon {

void ProjectModel::addObserver(ProjectObserver& observer) {
    if (std::find(observers_.begin(), observers_.end(), &observer) == observers_.end())
        observers_.push_back(&observer);
}

void ProjectModel::removeObserver(ProjectObserver& observer) {
    observers_.erase(std::remove(observers_.begin(), observers_.end(), &observer), observers_.end());
}

template <typename Notice>
void ProjectModel::tell(Notice notice) {
    // By index: an observer may add another while it is told.
    for (size_t i = 0; i < observers_.size(); ++i) notice(*observers_[i]);
}

void ProjectModel::entryChanged(Table t, uint32_t entry, bool refreshEditors) {
    if (entry < project_.entryCount(t)) tell([&](ProjectObserver& o) { o.tableChanged(t, static_cast<int>(entry)); });
    if (refreshEditors) tell([&](ProjectObserver& o) { o.rowSelectionRefresh(t); });
    tell([](ProjectObserver& o) { o.contentChanged(); });
}

void ProjectModel::tablesReplaced() {
    for (Table t : {Table::Passwords, Table::Memory, Table::Counters}) {
        tell([t](ProjectObserver& o) { o.tableChanged(t, kWholeTable); });
        tell([t](ProjectObserver& o) { o.rowSelectionRefresh(t); });
        tell([](ProjectObserver& o) { o.contentChanged(); });
    }
}

void ProjectModel::RebuildTables() {
    // The labels and the spin limit come from the properties alone: they are
    // shown before the tables are rebuilt.
    tell([](ProjectObserver& o) { o.propertiesShown(); });
    project_.RebuildTables();
    tablesReplaced();
}

void ProjectModel::replaceProperties(const TokenProperties& props) {
    project_.setProperties(props);
    RebuildTables();
}

void ProjectModel::replace(Project project) {
    project_ = std::move(project);
    tell([](ProjectObserver& o) { o.propertiesShown(); });
    tablesReplaced();
}

void ProjectModel::SetPassRow(uint8_t index, const uint8_t key[16], uint8_t config1, uint8_t config2) {
    project_.SetPassRow(index, key, config1, config2);
    entryChanged(Table::Passwords, index, true);
}

void ProjectModel::SetMemRow(uint8_t index, const uint8_t data[16], uint8_t locked) {
    project_.SetMemRow(index, data, locked);
    entryChanged(Table::Memory, index, true);
}

void ProjectModel::SetCntRow(uint8_t index, uint16_t value, uint8_t config1, uint8_t config2) {
    project_.SetCntRow(index, value, config1, config2);
    entryChanged(Table::Counters, index, true);
}

bool ProjectModel::setEntryState(Table t, uint32_t entry, const EntryState& state, bool refreshEditors) {
    if (!project_.setEntryState(t, entry, state)) return false;
    entryChanged(t, entry, refreshEditors);
    return true;
}

}  // namespace brevon
