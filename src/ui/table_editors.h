#pragma once
#ifndef BREVON_LAYER_USES_UI
#error "this target's layer may not use ui/ (cmake/BrevonLayers.cmake)"
#endif
// The editors beside a table: a masked value field and the flag boxes, each
// mirroring the view's selected row and writing every change straight into
// that entry. The handlers nest the way the forms always did: setting an
// editor from a row runs its change handler, which writes the entry back.
#include <QObject>
#include <array>

#include "project/project.h"

class QCheckBox;

namespace brevon {
class UserInterface;
}  // namespace brevon

namespace brevon::ui {

class GridView;
class MaskedEdit;

// The value field of a table (EditPass, EditMem, EditCnt).
class ValueEditor final : public QObject {
    Q_OBJECT
public:
    ValueEditor(Project& project, GridView* view, MaskedEdit* edit, UserInterface& ui, QObject* parent);

    // Row selection: the editor shows the selected entry's value.
    void loadFromRow();
    // The change handler: an acceptable text is written into the entry,
    // anything else is refused and the field shows the entry again.
    void textChanged();

private:
    Project& project_;
    GridView* view_;
    MaskedEdit* edit_;
    UserInterface& ui_;
    bool restoring_ = false;
    int changes_ = 0;
};

// The sixteen configuration boxes of a password or counter row: boxes 0-7 for
// the first configuration byte, 8-15 for the second.
class ConfigBoxes final : public QObject {
    Q_OBJECT
public:
    ConfigBoxes(Project& project, GridView* view, std::array<QCheckBox*, 16> boxes, QObject* parent);

    // Row selection: the boxes are set from a copy of the two bytes, first
    // byte bits 0-7, then the second.
    void loadFromRow();
    // The flag handler: both configuration bytes rewritten from all sixteen boxes.
    void boxClicked();

private:
    Project& project_;
    GridView* view_;
    std::array<QCheckBox*, 16> boxes_;
};

// The write-lock box of a memory row (CheckBoxMem).
class LockBox final : public QObject {
    Q_OBJECT
public:
    LockBox(Project& project, GridView* view, QCheckBox* box, QObject* parent);

    // Row selection: enabled unless the sector is outside the protected area,
    // then checked only for a locked sector; enabled is set first.
    void loadFromRow();
    void boxClicked();

private:
    Project& project_;
    GridView* view_;
    QCheckBox* box_;
};

}  // namespace brevon::ui
