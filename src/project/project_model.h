#pragma once
#ifndef BREVON_LAYER_USES_PROJECT
#error "this target's layer may not use project/ (cmake/BrevonLayers.cmake)"
#endif
// The project as something that is edited while others watch: every write
// goes through to the Project underneath and is then told to the observers
// (the grids, the editors, the property labels, the document's modified
// state). Headless: the GUI observes it, the command line uses it without
// observers, and a copy of the Project underneath knows none of them.
#include <cstdint>
#include <vector>

#include "project/project.h"

namespace brevon {

// Every notice has a default that ignores it. After a change, in this order:
// tableChanged (the entry, or kWholeTable after a rebuild or a replacement),
// rowSelectionRefresh (row writers, rebuilds and replacements only: the
// editors show their selected rows again), contentChanged.
class ProjectObserver {
public:
    virtual ~ProjectObserver() = default;
    // New properties are in place (the labels and the spin limit follow them).
    virtual void propertiesShown() {}
    virtual void tableChanged(Table /*table*/, int /*entry*/) {}
    virtual void rowSelectionRefresh(Table /*table*/) {}
    virtual void contentChanged() {}
};

class ProjectModel {
public:
    explicit ProjectModel(Project& project) : project_(project) {}
    ProjectModel(const ProjectModel&) = delete;
    ProjectModel& operator=(const ProjectModel&) = delete;

    const Project& project() const { return project_; }

    // Observers are told in the order they were added; one added twice is told once.
    void addObserver(ProjectObserver& observer);
    void removeObserver(ProjectObserver& observer);

    // The properties alone, without a notice (RebuildTables shows them).
    void setProperties(const TokenProperties& props) { project_.setProperties(props); }
    // The project's rebuild, then: propertiesShown, and each table whole.
    void RebuildTables();
    // setProperties and RebuildTables in one.
    void replaceProperties(const TokenProperties& props);
    // The whole project replaced (a load, a new project): told as a rebuild is.
    void replace(Project project);

    // The row codecs' writers; each refreshes its table's editors too.
    void SetPassRow(uint8_t index, const uint8_t key[16], uint8_t config1, uint8_t config2);
    void SetMemRow(uint8_t index, const uint8_t data[16], uint8_t locked);
    void SetCntRow(uint8_t index, uint16_t value, uint8_t config1, uint8_t config2);

    // One entry replaced (the editors' writes and their undo): the views and
    // the document hear of it; the editors only when asked, since an editor
    // that wrote the entry already shows it. False outside the table.
    bool setEntryState(Table t, uint32_t entry, const EntryState& state, bool refreshEditors = false);

private:
    template <typename Notice>
    void tell(Notice notice);
    void entryChanged(Table t, uint32_t entry, bool refreshEditors);
    void tablesReplaced();

    Project& project_;
    std::vector<ProjectObserver*> observers_;
};

}  // namespace brevon
