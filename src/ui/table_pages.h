#pragma once
// The three tab sheets of the main window: each table with its editors and,
// for memory and counters, the buttons of the token operations.
#include <QWidget>
#include <array>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace brevon {
class Project;
class UserInterface;
}  // namespace brevon

namespace brevon::ui {

class ConfigBoxes;
class GridView;
class LockBox;
class MaskedEdit;
class SpinEdit;
class ValueEditor;

// Passwords: the table, EditPass, the sixteen CheckBoxPC boxes and the
// encrypt/decrypt panel.
class PassPage final : public QWidget {
    Q_OBJECT
public:
    PassPage(Project& project, UserInterface& ui, QWidget* parent);

    void showSelectedRow();

    GridView* StringGridPass;
    MaskedEdit* EditPass;
    std::array<QCheckBox*, 16> CheckBoxPC{};  // PC00-PC07, then PC10-PC17
    MaskedEdit* EditPassCryptInput;
    QLineEdit* EditPassCryptOutput;
    QPushButton* ButtonPassCrypt;
    QPushButton* ButtonPassDecrypt;

private:
    ValueEditor* valueEditor_;
    ConfigBoxes* configBoxes_;
};

// Memory: the table, EditMem with CheckBoxMem, and the four sector buttons.
class MemPage final : public QWidget {
    Q_OBJECT
public:
    MemPage(Project& project, UserInterface& ui, QWidget* parent);

    void showSelectedRow();

    GridView* StringGridMem;
    MaskedEdit* EditMem;
    QCheckBox* CheckBoxMem;
    QPushButton* ButtonMemRead;
    QPushButton* ButtonMemWrite;
    QPushButton* ButtonMemReadSel;
    QPushButton* ButtonMemWriteSel;

private:
    ValueEditor* valueEditor_;
    LockBox* lockBox_;
};

// Counters: the table, EditCnt, the sixteen CheckBoxCC boxes, the counter
// buttons and the encrypted read.
class CntPage final : public QWidget {
    Q_OBJECT
public:
    CntPage(Project& project, UserInterface& ui, QWidget* parent);

    void showSelectedRow();

    GridView* StringGridCnt;
    MaskedEdit* EditCnt;
    std::array<QCheckBox*, 16> CheckBoxCC{};
    QPushButton* ButtonCntRead;
    QPushButton* ButtonCntWrite;
    QPushButton* ButtonCntWriteConfig;
    QPushButton* ButtonCntSelRead;
    QPushButton* ButtonCntSelWrite;
    QPushButton* ButtonCntSelWriteConf;
    QPushButton* ButtonCntSelIncRead;
    QPushButton* ButtonCntSelDecRead;
    QPushButton* ButtonCntReadCrypt;
    SpinEdit* cryptReadPasswordNumber;
    QLineEdit* EditCntReadCrypt;

private:
    ValueEditor* valueEditor_;
    ConfigBoxes* configBoxes_;
};

}  // namespace brevon::ui
