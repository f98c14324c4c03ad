#pragma once
#ifndef BREVON_LAYER_USES_PROJECT
#error "this target's layer may not use project/ (cmake/BrevonLayers.cmake)"
#endif
// The project as the editor holds it: the project itself with the model its
// observers watch, the file it was last saved to or loaded from, whether it
// now differs from what that save or load left, the editors' changes for
// undo, and a line saying what the last action did. The forms observe it;
// none of them keeps this state itself. No Qt: the undo stack is behind
// EditHistory.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "project/project.h"
#include "project/project_model.h"

namespace brevon {

// A change of one entry: what it was and what it became.
struct EntryEdit {
    Table table = Table::Passwords;
    uint32_t entry = 0;
    EntryState before;
    EntryState after;
};

// One step of the history: an editor's change of one entry, or everything a
// token operation wrote into the project (undone and redone as a whole).
struct HistoryStep {
    std::vector<EntryEdit> edits;  // in the order written; undone in reverse
    // For the status line: "edycja sektora nr 3", "odczyt sektorów".
    std::string text;
    // Typed into a value field: the history merges a run of typing into one
    // entry's field into one step.
    bool typing = false;
    // Where the step is shown when undone or redone: its first entry.
    Table table() const { return edits.empty() ? Table::Passwords : edits.front().table; }
    uint32_t entry() const { return edits.empty() ? 0 : edits.front().entry; }
};

enum class EditStep { Do, Undo, Redo };

// Where the document keeps the changes that can be undone: the GUI's undo
// stack (src/ui/project_history.*). Without one, edits are applied and forgotten.
class EditHistory {
public:
    virtual ~EditHistory() = default;
    // Keeps the step and applies it (applyStep with EditStep::Do); a step
    // that is `applied` already (a token's writes) is only kept.
    virtual void record(HistoryStep step, bool applied) = 0;
    // The typing run ends (the field lost the keyboard, another row is
    // shown): the next typed change is a step of its own.
    virtual void endTyping() = 0;
    // A save: the present state is the clean one.
    virtual void markClean() = 0;
    // A load or a new project: nothing before it can be undone.
    virtual void clear() = 0;
    // Stands where the last save, load or new project left it.
    virtual bool isClean() const = 0;
};

class ProjectDocument final : private ProjectObserver {
public:
    // The empty project the program starts with, counted as unchanged.
    ProjectDocument();
    ~ProjectDocument() override;
    ProjectDocument(const ProjectDocument&) = delete;
    ProjectDocument& operator=(const ProjectDocument&) = delete;

    const Project& project() const { return project_; }
    // The model the observers are added to, and the write path of whatever
    // is no step of the history: an editor putting a row it shows into its
    // own form, and tests. A token operation writes through a TokenWrites,
    // an editor through edit(), a load or New through replaceProject().
    ProjectModel& model() { return model_; }

    // An editor's change of one entry. A change of value goes through the
    // history (undoable; `typing`: part of a run of typing into the entry's
    // value field); a change of the cell form alone (an editor putting a row
    // it shows into its own form) is written straight away. False outside
    // the table.
    bool edit(Table t, uint32_t entry, const EntryState& after, bool typing = false);
    // The editors' typing run ends (see EditHistory::endTyping).
    void endTyping();
    // Applies a kept step: Do as the editor made it (the editors already
    // show it), Undo and Redo with the editors shown the rows again.
    void applyStep(const HistoryStep& step, EditStep how);
    void setHistory(EditHistory* history) { history_ = history; }
    // The history tells when it comes to or leaves its clean state.
    void historyCleanChanged();

    // A project replaced as a whole (New, a load, also one that stopped half
    // way): the observers are told as after a rebuild, the history is cleared
    // (a barrier undo never crosses).
    void replaceProject(Project project);

    // The file the project was last saved to or loaded from (UTF-8 path);
    // empty for a project never saved. It changes only when a save or a load
    // succeeds: a cancelled or failed one leaves it, and the title, as they were.
    const std::string& fileName() const { return fileName_; }
    // The folder of the last file chosen, kept for the file dialogs when the
    // project has no file of its own (a new project).
    const std::string& lastFolder() const { return lastFolder_; }

    // A new project replaced the one in the editor: it has no file until saved.
    void markNew();

    // The project differs from what the last successful save or load left
    // (before either: from the empty project the program starts with), or
    // the history is away from its clean state.
    bool modified() const { return modified_; }
    void markSaved(const std::string& fileName);
    void markLoaded(const std::string& fileName);

    // What the last action did, for the status line.
    const std::string& status() const { return status_; }
    void setStatus(std::string text);

    // "Brevon Edit", then " - " and the file's name (or "nowy projekt" for a
    // project never saved), then "*" while modified.
    std::string title(const std::string& applicationTitle) const;

    // After any change of the modified flag, the file name or the status.
    std::function<void()> onChanged;
    // Set by a front end that rechecks later: called once per burst of
    // changes (a rebuild sets every cell), and the front end then calls
    // recheck(). Empty: every change is rechecked at once.
    std::function<void()> onDirty;

    // Rechecks the content against the last save or load.
    void recheck();
    // Runs a recheck still waiting, so that modified() is current.
    void settle() {
        if (dirty_) recheck();
    }

private:
    friend class TokenWrites;
    // A digest of the properties and every row's values; the document keeps
    // no copy of the passwords.
    uint64_t fingerprint() const;
    void changed();
    // The model's notice of a change: a recheck, at once or once per burst.
    void contentChanged() override;
    void markClean(const std::string& fileName);
    bool historyClean() const { return history_ == nullptr || history_->isClean(); }

    Project project_;
    ProjectModel model_{project_};
    EditHistory* history_ = nullptr;
    std::string fileName_;
    std::string lastFolder_;
    std::string status_;
    uint64_t cleanFingerprint_ = 0;
    bool modified_ = false;
    bool dirty_ = false;  // a recheck has been asked for and not yet run
};

// The writes of one token operation (a read, an increment) into the
// project: whatever values it changed while this lives become one step of
// the history when it ends, also when the operation stopped half way, so an
// undo puts back what was there before the token's values and never mixes a
// stale typed value into them. Nothing changed: no step.
class TokenWrites {
public:
    // text: what the operation is, for the status line ("odczyt sektorów").
    TokenWrites(ProjectDocument& document, std::string text);
    ~TokenWrites();
    TokenWrites(const TokenWrites&) = delete;
    TokenWrites& operator=(const TokenWrites&) = delete;

    ProjectModel& model() { return document_.model_; }

private:
    ProjectDocument& document_;
    Project before_;
    std::string text_;
};

// What an editor's change of an entry is called in the status line.
std::string EditStepText(Table table, uint32_t entry);

// "1 sektor", "3 sektory", "5 sektorów" and the like: Polish counting forms.
std::string CountText(uint32_t n, std::string_view one, std::string_view few, std::string_view many);
// "16 sektorów", "2 liczniki": the status line's counts of rows, words from the catalogue.
std::string SectorCountText(uint32_t n);
std::string CounterCountText(uint32_t n);

}  // namespace brevon
