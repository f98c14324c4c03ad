#pragma once
#ifndef BREVON_LAYER_USES_UI
#error "this target's layer may not use ui/ (cmake/BrevonLayers.cmake)"
#endif
// The three tab sheets of the main window: each table with its editors and,
// for memory and counters, the buttons of the token operations.
#include <QWidget>
#include <array>
#include <cstdint>

class QAction;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace brevon {
class ProjectDocument;
class UserInterface;
}  // namespace brevon

namespace brevon::ui {

class ConfigBoxes;
class GridView;
class LockBox;
class MaskedEdit;
class SpinEdit;
class ValueEditor;

// What the token-operation buttons of the pages ask for; the controller that
// talks to the token connects to the pages' actionRequested.
enum class TokenAction {
    ReadMemory,
    WriteMemory,
    ReadSelectedSector,
    WriteSelectedSector,
    ReadCounters,
    WriteCounters,
    WriteCounterConfigs,
    ReadSelectedCounter,
    WriteSelectedCounter,
    WriteSelectedCounterConfig,
    IncrementSelectedCounter,
    DecrementSelectedCounter,
    ReadCounterEncrypted,
    EncryptWithPassword,
    DecryptWithPassword,
};

// Passwords: the table, EditPass, the sixteen CheckBoxPC boxes and the
// encrypt/decrypt panel.
class PassPage final : public QWidget {
    Q_OBJECT
public:
    PassPage(ProjectDocument& document, UserInterface& ui, QWidget* parent);

    void showSelectedRow();
    // Brings an entry's row into view with the editors on it (an undo shows its step there).
    void showEntry(uint32_t entry);
    // The value field's context menu offers the project's undo and redo.
    void useHistory(QAction* undo, QAction* redo);
    // The project changed an entry of the table, or all of it (kWholeTable).
    void tableChanged(int entry);
    // The entry of the selected row.
    uint32_t selectedEntry() const;
    // The block to encrypt or decrypt, as the input field last accepted it.
    const std::array<uint8_t, 16>& cryptInput() const { return cryptInput_; }
    void setCryptOutputText(const QString& text);

signals:
    void actionRequested(TokenAction action);

private:
    // Keeps the input block and the field in step; refused text is restored.
    void onCryptInputEdited();

    UserInterface& ui_;
    GridView* passwordGrid;
    MaskedEdit* passwordEdit;
    std::array<QCheckBox*, 16> configCheckBoxes{};  // PC00-PC07, then PC10-PC17
    MaskedEdit* cryptInputEdit;
    QLineEdit* cryptOutputEdit;
    QPushButton* encryptButton;
    QPushButton* decryptButton;
    ValueEditor* valueEditor_;
    ConfigBoxes* configBoxes_;
    std::array<uint8_t, 16> cryptInput_{};  // zero when the main window is made
};

// Memory: the table, EditMem with CheckBoxMem, and the four sector buttons.
class MemPage final : public QWidget {
    Q_OBJECT
public:
    MemPage(ProjectDocument& document, UserInterface& ui, QWidget* parent);

    void showSelectedRow();
    // Brings an entry's row into view with the editors on it (an undo shows its step there).
    void showEntry(uint32_t entry);
    // The value field's context menu offers the project's undo and redo.
    void useHistory(QAction* undo, QAction* redo);
    void tableChanged(int entry);
    uint32_t selectedEntry() const;

signals:
    void actionRequested(TokenAction action);

private:
    GridView* sectorGrid;
    MaskedEdit* sectorEdit;
    QCheckBox* lockCheckBox;
    QPushButton* readMemoryButton;
    QPushButton* writeMemoryButton;
    QPushButton* readSectorButton;
    QPushButton* writeSectorButton;
    ValueEditor* valueEditor_;
    LockBox* lockBox_;
};

// Counters: the table, EditCnt, the sixteen CheckBoxCC boxes, the counter
// buttons and the encrypted read.
class CntPage final : public QWidget {
    Q_OBJECT
public:
    CntPage(ProjectDocument& document, UserInterface& ui, QWidget* parent);

    void showSelectedRow();
    // Brings an entry's row into view with the editors on it (an undo shows its step there).
    void showEntry(uint32_t entry);
    // The value field's context menu offers the project's undo and redo.
    void useHistory(QAction* undo, QAction* redo);
    void tableChanged(int entry);
    uint32_t selectedEntry() const;
    // The password number of the encrypted read, and its upper bound (the
    // project's password table).
    uint32_t cryptPasswordNumber() const;
    void setPasswordNumberMaximum(int maximum);
    void setEncryptedReadText(const QString& text);

signals:
    void actionRequested(TokenAction action);

private:
    // The constructor's steps.
    void makeOperationControls();
    void layOut(QWidget* bits1, QWidget* bits2);
    // Keeps the password number a plain decimal number within its bounds.
    void onPasswordNumberEdited();

    GridView* counterGrid;
    MaskedEdit* counterEdit;
    std::array<QCheckBox*, 16> configCheckBoxes{};
    QPushButton* readCountersButton;
    QPushButton* writeCountersButton;
    QPushButton* writeConfigsButton;
    QPushButton* readCounterButton;
    QPushButton* writeCounterButton;
    QPushButton* writeConfigButton;
    QPushButton* incrementButton;
    QPushButton* decrementButton;
    QPushButton* readEncryptedButton;
    SpinEdit* passwordNumberSpin;
    QLineEdit* encryptedReadEdit;
    ValueEditor* valueEditor_;
    ConfigBoxes* configBoxes_;
    bool passNrZero_ = true;  // the password number showed "0"
};

}  // namespace brevon::ui
