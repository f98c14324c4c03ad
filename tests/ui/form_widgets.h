#pragma once
// The widgets of the main window as a user finds them: by their object names
// (the design's control names), never through the forms' members.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ui/grid_view.h"
#include "ui/main_window.h"
#include "ui/masked_edit.h"
#include "ui/program_windows.h"
#include "ui/series_window.h"
#include "ui/spin_edit.h"
#include "ui/table_pages.h"

namespace brevon::test {

// The widget of that name under root; a missing one ends the test run at
// once with its name, rather than as a null pointer somewhere later.
template <typename T = QWidget>
T* Child(const QObject& root, const char* name) {
    T* widget = root.findChild<T*>(QString::fromLatin1(name));
    if (!widget) {
        std::fprintf(stderr, "no widget \"%s\" of the expected type under \"%s\"\n", name,
                     root.objectName().toLocal8Bit().constData());
        std::abort();
    }
    return widget;
}

// The sixteen configuration boxes of a page: prefix0 ... prefix7 for the first
// byte, then those of the second.
inline std::array<QCheckBox*, 16> ConfigBoxes(const QObject& page, const char* firstPrefix, const char* secondPrefix) {
    std::array<QCheckBox*, 16> boxes{};
    for (int bit = 0; bit < 8; ++bit) {
        boxes[static_cast<size_t>(bit)] = Child<QCheckBox>(page, (firstPrefix + std::to_string(bit)).c_str());
        boxes[static_cast<size_t>(8 + bit)] = Child<QCheckBox>(page, (secondPrefix + std::to_string(bit)).c_str());
    }
    return boxes;
}

struct PassPageWidgets {
    explicit PassPageWidgets(ui::PassPage& p)
        : page(&p),
          StringGridPass(Child<ui::GridView>(p, "StringGridPass")),
          EditPass(Child<ui::MaskedEdit>(p, "EditPass")),
          CheckBoxPC(ConfigBoxes(p, "CheckBoxPC0", "CheckBoxPC1")),
          EditPassCryptInput(Child<ui::MaskedEdit>(p, "EditPassCryptInput")),
          EditPassCryptOutput(Child<QLineEdit>(p, "EditPassCryptOutput")),
          ButtonPassCrypt(Child<QPushButton>(p, "ButtonPassCrypt")),
          ButtonPassDecrypt(Child<QPushButton>(p, "ButtonPassDecrypt")) {}

    ui::PassPage* page;
    ui::GridView* StringGridPass;
    ui::MaskedEdit* EditPass;
    std::array<QCheckBox*, 16> CheckBoxPC;
    ui::MaskedEdit* EditPassCryptInput;
    QLineEdit* EditPassCryptOutput;
    QPushButton* ButtonPassCrypt;
    QPushButton* ButtonPassDecrypt;
};

struct MemPageWidgets {
    explicit MemPageWidgets(ui::MemPage& p)
        : page(&p),
          StringGridMem(Child<ui::GridView>(p, "StringGridMem")),
          EditMem(Child<ui::MaskedEdit>(p, "EditMem")),
          CheckBoxMem(Child<QCheckBox>(p, "CheckBoxMem")),
          ButtonMemRead(Child<QPushButton>(p, "ButtonMemRead")),
          ButtonMemWrite(Child<QPushButton>(p, "ButtonMemWrite")),
          ButtonMemReadSel(Child<QPushButton>(p, "ButtonMemReadSel")),
          ButtonMemWriteSel(Child<QPushButton>(p, "ButtonMemWriteSel")) {}

    ui::MemPage* page;
    ui::GridView* StringGridMem;
    ui::MaskedEdit* EditMem;
    QCheckBox* CheckBoxMem;
    QPushButton* ButtonMemRead;
    QPushButton* ButtonMemWrite;
    QPushButton* ButtonMemReadSel;
    QPushButton* ButtonMemWriteSel;
};

struct CntPageWidgets {
    explicit CntPageWidgets(ui::CntPage& p)
        : page(&p),
          StringGridCnt(Child<ui::GridView>(p, "StringGridCnt")),
          EditCnt(Child<ui::MaskedEdit>(p, "EditCnt")),
          CheckBoxCC(ConfigBoxes(p, "CheckBoxCC0", "CheckBoxCC1")),
          ButtonCntRead(Child<QPushButton>(p, "ButtonCntRead")),
          ButtonCntWrite(Child<QPushButton>(p, "ButtonCntWrite")),
          ButtonCntWriteConfig(Child<QPushButton>(p, "ButtonCntWriteConfig")),
          ButtonCntSelRead(Child<QPushButton>(p, "ButtonCntSelRead")),
          ButtonCntSelWrite(Child<QPushButton>(p, "ButtonCntSelWrite")),
          ButtonCntSelWriteConf(Child<QPushButton>(p, "ButtonCntSelWriteConf")),
          ButtonCntSelIncRead(Child<QPushButton>(p, "ButtonCntSelIncRead")),
          ButtonCntSelDecRead(Child<QPushButton>(p, "ButtonCntSelDecRead")),
          ButtonCntReadCrypt(Child<QPushButton>(p, "ButtonCntReadCrypt")),
          cryptReadPasswordNumber(Child<ui::SpinEdit>(p, "CSpinCntCryptReadPassNr")),
          EditCntReadCrypt(Child<QLineEdit>(p, "EditCntReadCrypt")) {}

    ui::CntPage* page;
    ui::GridView* StringGridCnt;
    ui::MaskedEdit* EditCnt;
    std::array<QCheckBox*, 16> CheckBoxCC;
    QPushButton* ButtonCntRead;
    QPushButton* ButtonCntWrite;
    QPushButton* ButtonCntWriteConfig;
    QPushButton* ButtonCntSelRead;
    QPushButton* ButtonCntSelWrite;
    QPushButton* ButtonCntSelWriteConf;
    QPushButton* ButtonCntSelIncRead;
    QPushButton* ButtonCntSelDecRead;
    QPushButton* ButtonCntReadCrypt;
    ui::SpinEdit* cryptReadPasswordNumber;
    QLineEdit* EditCntReadCrypt;
};

// The property value labels in the order of TokenProperties.
inline std::array<QLabel*, 8> PropertyLabels(const ui::MainWindow& main) {
    static constexpr const char* kNames[8] = {"LabelCID",  "LabelNVMem",   "LabelRam", "LabelProtect",
                                              "LabelPass", "LabelPassCfg", "LabelCnt", "LabelCntCfg"};
    std::array<QLabel*, 8> labels{};
    for (size_t i = 0; i < 8; ++i) labels[i] = Child<QLabel>(main, kNames[i]);
    return labels;
}

struct MainWindowWidgets {
    explicit MainWindowWidgets(ui::MainWindow& main)
        : tabs(Child<QTabWidget>(main, "PageControl1")),
          Passwords(*Child<ui::PassPage>(main, "Passwords")),
          Memory(*Child<ui::MemPage>(main, "Memory")),
          Counters(*Child<ui::CntPage>(main, "Counters")),
          propertyLabels(PropertyLabels(main)),
          ButtonNewProject(Child<QPushButton>(main, "ButtonNewProject")),
          ButtonLoadProject(Child<QPushButton>(main, "ButtonLoadProject")),
          ButtonSaveProject(Child<QPushButton>(main, "ButtonSaveProject")),
          ButtonProgram(Child<QPushButton>(main, "ButtonProgram")),
          ButtonVerify(Child<QPushButton>(main, "ButtonVerify")),
          ButtonFormat(Child<QPushButton>(main, "ButtonFormat")),
          ButtonAbout(Child<QPushButton>(main, "ButtonAbout")),
          ButtonExit(Child<QPushButton>(main, "ButtonExit")),
          StatusLine(Child<QLabel>(main, "StatusLine")) {}

    QTabWidget* tabs;
    PassPageWidgets Passwords;
    MemPageWidgets Memory;
    CntPageWidgets Counters;
    std::array<QLabel*, 8> propertyLabels;
    QPushButton* ButtonNewProject;
    QPushButton* ButtonLoadProject;
    QPushButton* ButtonSaveProject;
    QPushButton* ButtonProgram;
    QPushButton* ButtonVerify;
    QPushButton* ButtonFormat;
    QPushButton* ButtonAbout;
    QPushButton* ButtonExit;
    QLabel* StatusLine;
};

// The New project dialog.
struct NewWindowWidgets {
    explicit NewWindowWidgets(const QWidget& w)
        : EditID(Child<ui::MaskedEdit>(w, "EditID")),
          ButtonDefault(Child<QPushButton>(w, "ButtonDefault")),
          ButtonRead(Child<QPushButton>(w, "ButtonRead")),
          ButtonCancel(Child<QPushButton>(w, "ButtonCancel")) {}

    ui::MaskedEdit* EditID;
    QPushButton* ButtonDefault;
    QPushButton* ButtonRead;
    QPushButton* ButtonCancel;
};

// The format dialog.
struct FormatWindowWidgets {
    explicit FormatWindowWidgets(const QWidget& w)
        : EditID(Child<ui::MaskedEdit>(w, "EditID")),
          RadioButtonMaskFF(Child<QRadioButton>(w, "RadioButtonMaskFF")),
          RadioButtonMask00(Child<QRadioButton>(w, "RadioButtonMask00")),
          RadioButtonMask(Child<QRadioButton>(w, "RadioButtonMask")),
          EditMask(Child<ui::MaskedEdit>(w, "EditMask")),
          EditPass(Child<ui::MaskedEdit>(w, "EditPass")),
          Format(Child<QPushButton>(w, "Format")),
          Close(Child<QPushButton>(w, "Close")) {}

    ui::MaskedEdit* EditID;
    QRadioButton* RadioButtonMaskFF;
    QRadioButton* RadioButtonMask00;
    QRadioButton* RadioButtonMask;
    ui::MaskedEdit* EditMask;
    ui::MaskedEdit* EditPass;
    QPushButton* Format;
    QPushButton* Close;
};

// The programming dialog.
struct ProgramWindowWidgets {
    explicit ProgramWindowWidgets(const QWidget& w)
        : LabelID(Child<QLabel>(w, "LabelID")),
          Program(Child<QPushButton>(w, "Program")),
          Close(Child<QPushButton>(w, "Close")) {}

    QLabel* LabelID;
    QPushButton* Program;
    QPushButton* Close;
};

// The programming progress window: a caption (LabelT1 ...) and an "OK!"
// (LabelS1 ...) per step, the finish line and Close.
struct ProgramInfoWindowWidgets {
    explicit ProgramInfoWindowWidgets(const QWidget& w)
        : LabelFinish(Child<QLabel>(w, "LabelFinish")), Close(Child<QPushButton>(w, "Close")) {
        for (size_t i = 0; i < kProgrammingSteps; ++i) {
            LabelT[i] = Child<QLabel>(w, ("LabelT" + std::to_string(i + 1)).c_str());
            LabelS[i] = Child<QLabel>(w, ("LabelS" + std::to_string(i + 1)).c_str());
        }
    }

    std::array<QLabel*, kProgrammingSteps> LabelT{};
    std::array<QLabel*, kProgrammingSteps> LabelS{};
    QLabel* LabelFinish;
    QPushButton* Close;
};

// The production line's window; the step lines are LabelStep0 ... and
// LabelStepOk0 ... (format, the programming steps, verification).
struct SeriesWindowWidgets {
    explicit SeriesWindowWidgets(const QWidget& w)
        : LabelProject(Child<QLabel>(w, "LabelProject")),
          EditRecords(Child<QLineEdit>(w, "EditRecords")),
          SpinCount(Child<QSpinBox>(w, "SpinCount")),
          CheckBoxFormat(Child<QCheckBox>(w, "CheckBoxFormat")),
          EditFormatPassword(Child<QLineEdit>(w, "EditFormatPassword")),
          EditSerial(Child<QLineEdit>(w, "EditSerial")),
          EditData(Child<QLineEdit>(w, "EditData")),
          EditRandomKeys(Child<QLineEdit>(w, "EditRandomKeys")),
          EditRecordsPassword(Child<QLineEdit>(w, "EditRecordsPassword")),
          Start(Child<QPushButton>(w, "Start")),
          Stop(Child<QPushButton>(w, "Stop")),
          Close(Child<QPushButton>(w, "Close")),
          LabelCurrent(Child<QLabel>(w, "LabelCurrent")),
          TableTokens(Child<QTableWidget>(w, "TableTokens")),
          LabelCounters(Child<QLabel>(w, "LabelCounters")),
          LabelStatus(Child<QLabel>(w, "LabelStatus")) {
        for (size_t i = 0; i < ui::SeriesWindow::kSteps; ++i) {
            LabelStep[i] = Child<QLabel>(w, ("LabelStep" + std::to_string(i)).c_str());
            LabelStepOk[i] = Child<QLabel>(w, ("LabelStepOk" + std::to_string(i)).c_str());
        }
    }

    QLabel* LabelProject;
    QLineEdit* EditRecords;
    QSpinBox* SpinCount;
    QCheckBox* CheckBoxFormat;
    QLineEdit* EditFormatPassword;
    QLineEdit* EditSerial;
    QLineEdit* EditData;
    QLineEdit* EditRandomKeys;
    QLineEdit* EditRecordsPassword;
    QPushButton* Start;
    QPushButton* Stop;
    QPushButton* Close;
    QLabel* LabelCurrent;
    QTableWidget* TableTokens;
    QLabel* LabelCounters;
    QLabel* LabelStatus;
    std::array<QLabel*, ui::SeriesWindow::kSteps> LabelStep{};
    std::array<QLabel*, ui::SeriesWindow::kSteps> LabelStepOk{};
};

}  // namespace brevon::test
