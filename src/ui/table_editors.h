#pragma once
// The editors beside a table: a masked value field and the flag boxes, each
// mirroring the grid's selected row and writing every change straight into
// that row's cells. The handlers nest the way the forms always did: setting
// an editor from a row runs its change handler, which writes the cell back.
#include <QObject>
#include <array>

class QCheckBox;

namespace brevon {
class TextGrid;
class UserInterface;
}  // namespace brevon

namespace brevon::ui {

class MaskedEdit;

// The value field of a table (EditPass, EditMem, EditCnt).
class ValueEditor final : public QObject {
    Q_OBJECT
public:
    ValueEditor(TextGrid& grid, int valueColumn, int pairs, MaskedEdit* edit, UserInterface& ui, QObject* parent);

    // Row selection: the editor shows the selected row's value cell.
    void loadFromRow();
    // The change handler: an acceptable text is written into the value cell,
    // anything else is refused and the field shows the cell again.
    void textChanged();

private:
    TextGrid& grid_;
    int column_;
    int pairs_;
    MaskedEdit* edit_;
    UserInterface& ui_;
    bool restoring_ = false;
    int changes_ = 0;
};

// The sixteen configuration boxes of a password or counter row: boxes 0-7 for
// the first configuration byte (column 1), 8-15 for the second (column 2).
class ConfigBoxes final : public QObject {
    Q_OBJECT
public:
    ConfigBoxes(TextGrid& grid, std::array<QCheckBox*, 16> boxes, QObject* parent);

    // Row selection: short configuration cells are reset, then the boxes are
    // set from copies of the two cells, first byte bits 0-7, then the second.
    void loadFromRow();
    // The flag handler: both configuration cells rewritten from all sixteen boxes.
    void boxClicked();

private:
    TextGrid& grid_;
    std::array<QCheckBox*, 16> boxes_;
};

// The write-lock box of a memory row (CheckBoxMem, column 1).
class LockBox final : public QObject {
    Q_OBJECT
public:
    LockBox(TextGrid& grid, QCheckBox* box, QObject* parent);

    // Row selection: enabled unless the sector is outside the protected area,
    // then checked only for a locked sector; enabled is set first.
    void loadFromRow();
    void boxClicked();

private:
    TextGrid& grid_;
    QCheckBox* box_;
};

}  // namespace brevon::ui
