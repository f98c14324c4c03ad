#pragma once
#ifndef BREVON_LAYER_USES_PROJECT
#error "this target's layer may not use project/ (cmake/BrevonLayers.cmake)"
#endif
// The project as the editor holds it: the file it was last saved to or loaded
// from, whether it now differs from what that save or load left, and a line
// saying what the last action did. The forms observe it; none of them keeps
// this state itself.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "project/project.h"

namespace brevon {

class ProjectDocument {
public:
    // Watches the project's content from now on; the project as it is counts
    // as unchanged.
    explicit ProjectDocument(Project& project);
    ~ProjectDocument();
    ProjectDocument(const ProjectDocument&) = delete;
    ProjectDocument& operator=(const ProjectDocument&) = delete;

    Project& project() { return project_; }

    // The file the project was last saved to or loaded from (UTF-8 path);
    // empty for a project never saved. It changes only when a save or a load
    // succeeds: a cancelled or failed one leaves it, and the title, as they were.
    const std::string& fileName() const { return fileName_; }
    void setFileName(const std::string& fileName);
    // The folder of the last file chosen, kept for the file dialogs when the
    // project has no file of its own (a new project).
    const std::string& lastFolder() const { return lastFolder_; }

    // A new project replaced the one in the editor: it has no file until saved.
    void markNew();

    // The project differs from what the last successful save or load left
    // (before either: from the empty project the program starts with).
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
    // contentChanged(). Empty: every change is rechecked at once.
    std::function<void()> onDirty;

    // Rechecks the content against the last save or load.
    void contentChanged();
    // Runs a recheck still waiting, so that modified() is current.
    void settle() {
        if (dirty_) contentChanged();
    }

private:
    // A digest of the properties and every row's values; the document keeps
    // no copy of the passwords.
    uint64_t fingerprint() const;
    void changed();
    void cellsChanged();

    Project& project_;
    std::string fileName_;
    std::string lastFolder_;
    std::string status_;
    uint64_t cleanFingerprint_ = 0;
    bool modified_ = false;
    bool dirty_ = false;  // a recheck has been asked for and not yet run
};

// "1 sektor", "3 sektory", "5 sektorów" and the like: Polish counting forms.
std::string CountText(uint32_t n, std::string_view one, std::string_view few, std::string_view many);
// "16 sektorów", "2 liczniki": the status line's counts of rows, words from the catalogue.
std::string SectorCountText(uint32_t n);
std::string CounterCountText(uint32_t n);

}  // namespace brevon
