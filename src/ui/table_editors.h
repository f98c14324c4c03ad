#pragma once
#ifndef BREVON_LAYER_USES_UI
#error "this target's layer may not use ui/ (cmake/BrevonLayers.cmake)"
#endif
// The editors beside a table: a masked value field and the flag boxes, each
// mirroring the view's selected row and writing every change straight into
// that entry. The handlers nest the way the forms always did: setting an
// editor from a row runs its change handler, which writes the entry back.
// What the user changes goes to the document as an edit (undoable); what an
// editor writes while it shows a row is written straight through the model.
#include <QObject>
#include <array>
#include <optional>

#include "project/project.h"

class QAction;
class QCheckBox;
class QPoint;

namespace brevon {
class ProjectDocument;
class UserInterface;
}  // namespace brevon

namespace brevon::ui {

class GridView;
class MaskedEdit;

// What the three editors share: the document, the view and whether they are
// showing a row (writes then go straight through the model).
class EditorBase : public QObject {
    Q_OBJECT
public:
    EditorBase(ProjectDocument& document, GridView* view, QObject* parent);

protected:
    const Project& project() const;
    // The user's change, or the nested write of a row being shown; `typing`:
    // typed into the value field (a run of typing is one step of the history).
    void write(const std::optional<EntryState>& state, bool typing = false);
    // Marks the time an editor shows its row.
    class Showing {
    public:
        explicit Showing(EditorBase& e) : e_(e), was_(e.showing_) { e_.showing_ = true; }
        ~Showing() { e_.showing_ = was_; }
        Showing(const Showing&) = delete;
        Showing& operator=(const Showing&) = delete;

    private:
        EditorBase& e_;
        bool was_;
    };

    ProjectDocument& document_;
    GridView* view_;

private:
    bool showing_ = false;
};

// The value field of a table (EditPass, EditMem, EditCnt). Ctrl+Z and Ctrl+Y
// in it, and Cofnij/Przywróć in its context menu, undo and redo the project's
// history, not the field's own typing. A run of typing into it is one step,
// ended when the field loses the keyboard or shows a row.
class ValueEditor final : public EditorBase {
    Q_OBJECT
public:
    ValueEditor(ProjectDocument& document, GridView* view, MaskedEdit* edit, UserInterface& ui, QObject* parent);

    // Row selection: the editor shows the selected entry's value.
    void loadFromRow();
    // The actions the field's context menu offers in place of its own undo and redo.
    void useHistory(QAction* undo, QAction* redo);
    // The change handler: an acceptable text is written into the entry,
    // anything else is refused and the field shows the entry again.
    void textChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showContextMenu(const QPoint& position);

    MaskedEdit* edit_;
    UserInterface& ui_;
    QAction* undo_ = nullptr;
    QAction* redo_ = nullptr;
    bool restoring_ = false;
    int changes_ = 0;
};

// The sixteen configuration boxes of a password or counter row: boxes 0-7 for
// the first configuration byte, 8-15 for the second.
class ConfigBoxes final : public EditorBase {
    Q_OBJECT
public:
    ConfigBoxes(ProjectDocument& document, GridView* view, std::array<QCheckBox*, 16> boxes, QObject* parent);

    // Row selection: the boxes are set from a copy of the two bytes, first
    // byte bits 0-7, then the second.
    void loadFromRow();
    // The flag handler: both configuration bytes rewritten from all sixteen boxes.
    void boxClicked();

private:
    std::array<QCheckBox*, 16> boxes_;
};

// The write-lock box of a memory row (CheckBoxMem).
class LockBox final : public EditorBase {
    Q_OBJECT
public:
    LockBox(ProjectDocument& document, GridView* view, QCheckBox* box, QObject* parent);

    // Row selection: enabled unless the sector is outside the protected area,
    // then checked only for a locked sector; enabled is set first.
    void loadFromRow();
    void boxClicked();

private:
    QCheckBox* box_;
};

}  // namespace brevon::ui
