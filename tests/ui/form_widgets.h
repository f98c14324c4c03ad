/*
 * Looks up the controls of the main window and its dialogs by object name and hands them to the
 * tests as typed pointers. Child does the searching, ConfigBoxes and PropertyLabels turn numbered
 * or listed names into arrays, and each struct gathers the controls of one page or window. The
 * lookups run while a struct is being constructed, so the window must already be built, and a
 * finished struct holds no null widget pointer. The structs own nothing: their pointers and the
 * root reference are valid only as long as the window lives.
 */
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
    // findChild searches all levels below root but not root itself, and it accepts T or a class
    // derived from it. It is a const method that returns a non-const pointer, which is why a const
    // root still yields controls that can be clicked. Names have to be unique below root, because
    // only one match comes back.
    T* widget = root.findChild<T*>(QString::fromLatin1(name));
    if (!widget) {
        // A control that exists under this name but has another type ends up here too, hence the
        // wording. The temporary from toLocal8Bit lives until the call ends, so its constData
        // stays valid for the print.
        std::fprintf(stderr, "no widget \"%s\" of the expected type under \"%s\"\n", name,
                     root.objectName().toLocal8Bit().constData());
        // This stops the whole test process, not just the current test, and no destructors or
        // TearDown run.
        std::abort();
    }
    return widget;
}

// The sixteen configuration boxes of a page: prefix0 ... prefix7 for the first
// byte, then those of the second.
inline std::array<QCheckBox*, 16> ConfigBoxes(const QObject& page, const char* firstPrefix, const char* secondPrefix) {
    std::array<QCheckBox*, 16> boxes{};
    for (int bit = 0; bit < 8; ++bit) {
        // The array index is the byte times 8 plus the bit. With the prefixes CheckBoxPC0 and
        // CheckBoxPC1, bit 3 gives CheckBoxPC03 at index 3 and CheckBoxPC13 at index 11. The
        // temporary string outlives the call to Child, which makes its own QString from it.
        boxes[static_cast<size_t>(bit)] = Child<QCheckBox>(page, (firstPrefix + std::to_string(bit)).c_str());
        boxes[static_cast<size_t>(8 + bit)] = Child<QCheckBox>(page, (secondPrefix + std::to_string(bit)).c_str());
    }
    return boxes;
}

struct PassPageWidgets {
    explicit PassPageWidgets(ui::PassPage& p) : root(p) {}

    // Must stay ahead of the lookups: members are initialized in declaration order, and the
    // initializers below read root. The same holds for the other structs.
    ui::PassPage& root;
    ui::PassPage* page = &root;
    ui::GridView* StringGridPass = Child<ui::GridView>(root, "StringGridPass");
    ui::MaskedEdit* EditPass = Child<ui::MaskedEdit>(root, "EditPass");
    // The last digit of each prefix is the byte and ConfigBoxes appends the bit, so CheckBoxPC[9]
    // is the control CheckBoxPC11.
    std::array<QCheckBox*, 16> CheckBoxPC = ConfigBoxes(root, "CheckBoxPC0", "CheckBoxPC1");
    ui::MaskedEdit* EditPassCryptInput = Child<ui::MaskedEdit>(root, "EditPassCryptInput");
    QLineEdit* EditPassCryptOutput = Child<QLineEdit>(root, "EditPassCryptOutput");
    QPushButton* ButtonPassCrypt = Child<QPushButton>(root, "ButtonPassCrypt");
    QPushButton* ButtonPassDecrypt = Child<QPushButton>(root, "ButtonPassDecrypt");
};

struct MemPageWidgets {
    explicit MemPageWidgets(ui::MemPage& p) : root(p) {}

    ui::MemPage& root;
    ui::MemPage* page = &root;
    ui::GridView* StringGridMem = Child<ui::GridView>(root, "StringGridMem");
    ui::MaskedEdit* EditMem = Child<ui::MaskedEdit>(root, "EditMem");
    QCheckBox* CheckBoxMem = Child<QCheckBox>(root, "CheckBoxMem");
    QPushButton* ButtonMemRead = Child<QPushButton>(root, "ButtonMemRead");
    QPushButton* ButtonMemWrite = Child<QPushButton>(root, "ButtonMemWrite");
    QPushButton* ButtonMemReadSel = Child<QPushButton>(root, "ButtonMemReadSel");
    QPushButton* ButtonMemWriteSel = Child<QPushButton>(root, "ButtonMemWriteSel");
};

struct CntPageWidgets {
    explicit CntPageWidgets(ui::CntPage& p) : root(p) {}

    ui::CntPage& root;
    ui::CntPage* page = &root;
    ui::GridView* StringGridCnt = Child<ui::GridView>(root, "StringGridCnt");
    ui::MaskedEdit* EditCnt = Child<ui::MaskedEdit>(root, "EditCnt");
    // Same numbering as on the password page: CheckBoxCC[4] is CheckBoxCC04 and CheckBoxCC[15] is
    // CheckBoxCC17.
    std::array<QCheckBox*, 16> CheckBoxCC = ConfigBoxes(root, "CheckBoxCC0", "CheckBoxCC1");
    QPushButton* ButtonCntRead = Child<QPushButton>(root, "ButtonCntRead");
    QPushButton* ButtonCntWrite = Child<QPushButton>(root, "ButtonCntWrite");
    QPushButton* ButtonCntWriteConfig = Child<QPushButton>(root, "ButtonCntWriteConfig");
    QPushButton* ButtonCntSelRead = Child<QPushButton>(root, "ButtonCntSelRead");
    QPushButton* ButtonCntSelWrite = Child<QPushButton>(root, "ButtonCntSelWrite");
    QPushButton* ButtonCntSelWriteConf = Child<QPushButton>(root, "ButtonCntSelWriteConf");
    QPushButton* ButtonCntSelIncRead = Child<QPushButton>(root, "ButtonCntSelIncRead");
    QPushButton* ButtonCntSelDecRead = Child<QPushButton>(root, "ButtonCntSelDecRead");
    QPushButton* ButtonCntReadCrypt = Child<QPushButton>(root, "ButtonCntReadCrypt");
    // The member is not named after its control here; the string is what has to match the design.
    ui::SpinEdit* cryptReadPasswordNumber = Child<ui::SpinEdit>(root, "CSpinCntCryptReadPassNr");
    QLineEdit* EditCntReadCrypt = Child<QLineEdit>(root, "EditCntReadCrypt");
};

// The property value labels in the order of TokenProperties.
inline std::array<QLabel*, 8> PropertyLabels(const ui::MainWindow& main) {
    // The position in this list is the index callers use: 0 is LabelCID, 3 is LabelProtect, 7 is
    // LabelCntCfg. The length 8 is repeated in the return type, the local array and the loop, so a
    // new label means changing all of them.
    static constexpr const char* kNames[8] = {"LabelCID",  "LabelNVMem",   "LabelRam", "LabelProtect",
                                              "LabelPass", "LabelPassCfg", "LabelCnt", "LabelCntCfg"};
    std::array<QLabel*, 8> labels{};
    for (size_t i = 0; i < 8; ++i) labels[i] = Child<QLabel>(main, kNames[i]);
    return labels;
}

struct MainWindowWidgets {
    explicit MainWindowWidgets(ui::MainWindow& main) : root(main) {}

    ui::MainWindow& root;
    // The acceptance test picks tabs by index: 0 for the passwords, 1 for the memory, 2 for the
    // counters.
    QTabWidget* tabs = Child<QTabWidget>(root, "PageControl1");
    // Child never returns null, so its result can be dereferenced at once. The nested struct then
    // searches from the page rather than the window, so a control of the same name on another tab
    // cannot be picked up.
    PassPageWidgets Passwords{*Child<ui::PassPage>(root, "Passwords")};
    MemPageWidgets Memory{*Child<ui::MemPage>(root, "Memory")};
    CntPageWidgets Counters{*Child<ui::CntPage>(root, "Counters")};
    std::array<QLabel*, 8> propertyLabels = PropertyLabels(root);
    QPushButton* ButtonNewProject = Child<QPushButton>(root, "ButtonNewProject");
    QPushButton* ButtonLoadProject = Child<QPushButton>(root, "ButtonLoadProject");
    QPushButton* ButtonSaveProject = Child<QPushButton>(root, "ButtonSaveProject");
    QPushButton* ButtonProgram = Child<QPushButton>(root, "ButtonProgram");
    QPushButton* ButtonVerify = Child<QPushButton>(root, "ButtonVerify");
    QPushButton* ButtonFormat = Child<QPushButton>(root, "ButtonFormat");
    QPushButton* ButtonAbout = Child<QPushButton>(root, "ButtonAbout");
    QPushButton* ButtonExit = Child<QPushButton>(root, "ButtonExit");
    QLabel* StatusLine = Child<QLabel>(root, "StatusLine");
};

// The New project dialog.
struct NewWindowWidgets {
    explicit NewWindowWidgets(const QWidget& w) : root(w) {}

    // A plain QWidget is enough, since the controls are found by name and nothing of the dialog's
    // own class is needed.
    const QWidget& root;
    ui::MaskedEdit* EditID = Child<ui::MaskedEdit>(root, "EditID");
    QPushButton* ButtonDefault = Child<QPushButton>(root, "ButtonDefault");
    QPushButton* ButtonRead = Child<QPushButton>(root, "ButtonRead");
    QPushButton* ButtonCancel = Child<QPushButton>(root, "ButtonCancel");
};

// The format dialog.
struct FormatWindowWidgets {
    explicit FormatWindowWidgets(const QWidget& w) : root(w) {}

    const QWidget& root;
    // The New project dialog is searched for an EditID as well, and Close is looked up in several
    // windows. Pass the dialog itself as root, not a parent common to both.
    ui::MaskedEdit* EditID = Child<ui::MaskedEdit>(root, "EditID");
    QRadioButton* RadioButtonMaskFF = Child<QRadioButton>(root, "RadioButtonMaskFF");
    QRadioButton* RadioButtonMask00 = Child<QRadioButton>(root, "RadioButtonMask00");
    QRadioButton* RadioButtonMask = Child<QRadioButton>(root, "RadioButtonMask");
    ui::MaskedEdit* EditMask = Child<ui::MaskedEdit>(root, "EditMask");
    ui::MaskedEdit* EditPass = Child<ui::MaskedEdit>(root, "EditPass");
    QPushButton* Format = Child<QPushButton>(root, "Format");
    QPushButton* Close = Child<QPushButton>(root, "Close");
};

// The programming dialog.
struct ProgramWindowWidgets {
    explicit ProgramWindowWidgets(const QWidget& w) : root(w) {}

    const QWidget& root;
    QLabel* LabelID = Child<QLabel>(root, "LabelID");
    QPushButton* Program = Child<QPushButton>(root, "Program");
    QPushButton* Close = Child<QPushButton>(root, "Close");
};

// The programming progress window: a caption (LabelT1 ...) and an "OK!"
// (LabelS1 ...) per step, the finish line and Close.
struct ProgramInfoWindowWidgets {
    // The body runs after the member initializers, so LabelFinish and Close are already found when
    // the step labels are looked up.
    explicit ProgramInfoWindowWidgets(const QWidget& w) : root(w) {
        for (size_t i = 0; i < kProgrammingSteps; ++i) {
            // Control names count from 1 and indexes from 0: LabelT[0] is LabelT1 and LabelS[2] is
            // LabelS3. If kProgrammingSteps grows without matching labels in the window, Child
            // aborts on the first missing one.
            LabelT[i] = Child<QLabel>(root, ("LabelT" + std::to_string(i + 1)).c_str());
            LabelS[i] = Child<QLabel>(root, ("LabelS" + std::to_string(i + 1)).c_str());
        }
    }

    // The struct can be copied, as the tests do when they capture it by value in a lambda: the
    // copy refers to the same window and controls. The reference member rules out assignment.
    const QWidget& root;
    std::array<QLabel*, kProgrammingSteps> LabelT{};
    std::array<QLabel*, kProgrammingSteps> LabelS{};
    QLabel* LabelFinish = Child<QLabel>(root, "LabelFinish");
    QPushButton* Close = Child<QPushButton>(root, "Close");
};

// The production line's window; the step lines are LabelStep0 ... and
// LabelStepOk0 ... (format, the programming steps, verification).
struct SeriesWindowWidgets {
    explicit SeriesWindowWidgets(const QWidget& w) : root(w) {
        for (size_t i = 0; i < ui::SeriesWindow::kSteps; ++i) {
            // These names start at 0, unlike those of the progress window, so index and number
            // agree: LabelStep[2] is LabelStep2. Whole names are compared, so LabelStep0 cannot
            // match LabelStepOk0.
            LabelStep[i] = Child<QLabel>(root, ("LabelStep" + std::to_string(i)).c_str());
            LabelStepOk[i] = Child<QLabel>(root, ("LabelStepOk" + std::to_string(i)).c_str());
        }
    }

    // The tests pass whichever window is modal at that moment; if it is not the series window, the
    // first lookup that fails aborts with the name of the window it got.
    const QWidget& root;
    QLabel* LabelProject = Child<QLabel>(root, "LabelProject");
    QLineEdit* EditRecords = Child<QLineEdit>(root, "EditRecords");
    QPushButton* ButtonNewRecords = Child<QPushButton>(root, "ButtonNewRecords");
    QLineEdit* EditStation = Child<QLineEdit>(root, "EditStation");
    QLineEdit* EditBatch = Child<QLineEdit>(root, "EditBatch");
    QLineEdit* EditEvents = Child<QLineEdit>(root, "EditEvents");
    QSpinBox* SpinCount = Child<QSpinBox>(root, "SpinCount");
    QCheckBox* CheckBoxFormat = Child<QCheckBox>(root, "CheckBoxFormat");
    QLineEdit* EditFormatPassword = Child<QLineEdit>(root, "EditFormatPassword");
    QLineEdit* EditSerial = Child<QLineEdit>(root, "EditSerial");
    QLineEdit* EditData = Child<QLineEdit>(root, "EditData");
    QLineEdit* EditRandomKeys = Child<QLineEdit>(root, "EditRandomKeys");
    QLineEdit* EditRecordsPassword = Child<QLineEdit>(root, "EditRecordsPassword");
    QPushButton* Start = Child<QPushButton>(root, "Start");
    QPushButton* Stop = Child<QPushButton>(root, "Stop");
    QPushButton* Close = Child<QPushButton>(root, "Close");
    QLabel* LabelCurrent = Child<QLabel>(root, "LabelCurrent");
    QTableWidget* TableTokens = Child<QTableWidget>(root, "TableTokens");
    QLabel* LabelCounters = Child<QLabel>(root, "LabelCounters");
    QLabel* LabelStatus = Child<QLabel>(root, "LabelStatus");
    // Null until the constructor's body fills it, which happens after the lookups above have
    // succeeded.
    std::array<QLabel*, ui::SeriesWindow::kSteps> LabelStep{};
    std::array<QLabel*, ui::SeriesWindow::kSteps> LabelStepOk{};
};

}  // namespace brevon::test
