#include "ui/token_actions.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>

#include "project/editing.h"
#include "project/project_document.h"
#include "project/token_operations.h"
#include "ui/forms.h"
#include "ui/grid_view.h"
#include "ui/gui_context.h"
#include "ui/main_window.h"
#include "ui/masked_edit.h"
#include "ui/progress_window.h"
#include "ui/spin_edit.h"
#include "ui/table_pages.h"

namespace brevon::ui {
namespace {

// The progress window of a whole-table operation, shown with the main window
// disabled; ends restore both.
class MainWindowProgress final : public ProgressSink {
public:
    MainWindowProgress(QWidget& main, ProgressWindow& window) : main_(main), window_(window) {}
    ~MainWindowProgress() override { end(); }

    void begin(uint32_t maximum) override {
        main_.setEnabled(false);
        // Disabling a window disables the windows it owns; this one only shows.
        window_.setEnabled(true);
        window_.setWindowTitle(QCoreApplication::applicationName());
        window_.begin(maximum);
    }
    void setPosition(uint32_t position) override { window_.setPosition(position); }
    void end() override {
        window_.end();
        main_.setEnabled(true);
    }

private:
    QWidget& main_;
    ProgressWindow& window_;
};

bool IsDigit(QChar c) { return c >= u'0' && c <= u'9'; }

std::string Sectors(uint32_t n) { return CountText(n, "sektor", "sektory", "sektorów"); }
std::string Counters(uint32_t n) { return CountText(n, "licznik", "liczniki", "liczników"); }
std::string Nr(uint32_t row) { return std::to_string(row); }

}  // namespace

TokenActions::TokenActions(MainWindow& main, Forms& forms) : QObject(&main), main_(main), forms_(forms) {
    MemPage& mem = *main_.Memory;
    CntPage& cnt = *main_.Counters;
    PassPage& pass = *main_.Passwords;
    const auto wire = [this](QPushButton* button, void (TokenActions::*handler)()) {
        connect(button, &QPushButton::clicked, this, [this, handler] { (this->*handler)(); });
    };
    wire(mem.ButtonMemRead, &TokenActions::ButtonMemReadClick);
    wire(mem.ButtonMemWrite, &TokenActions::ButtonMemWriteClick);
    wire(mem.ButtonMemReadSel, &TokenActions::ButtonMemReadSelClick);
    wire(mem.ButtonMemWriteSel, &TokenActions::ButtonMemWriteSelClick);
    wire(cnt.ButtonCntRead, &TokenActions::ButtonCntReadClick);
    wire(cnt.ButtonCntWrite, &TokenActions::ButtonCntWriteClick);
    wire(cnt.ButtonCntWriteConfig, &TokenActions::ButtonCntWriteConfigClick);
    wire(cnt.ButtonCntSelRead, &TokenActions::ButtonCntSelReadClick);
    wire(cnt.ButtonCntSelWrite, &TokenActions::ButtonCntSelWriteClick);
    wire(cnt.ButtonCntSelWriteConf, &TokenActions::ButtonCntSelWriteConfClick);
    wire(cnt.ButtonCntSelIncRead, &TokenActions::ButtonCntSelIncReadClick);
    wire(cnt.ButtonCntSelDecRead, &TokenActions::ButtonCntSelDecReadClick);
    wire(cnt.ButtonCntReadCrypt, &TokenActions::ButtonCntReadCryptClick);
    wire(pass.ButtonPassCrypt, &TokenActions::ButtonPassCryptClick);
    wire(pass.ButtonPassDecrypt, &TokenActions::ButtonPassDecryptClick);
    connect(pass.EditPassCryptInput, &QLineEdit::textChanged, this, [this] { EditPassCryptInputChange(); });
    connect(cnt.CSpinCntCryptReadPassNr, &QLineEdit::textChanged, this, [this] { CSpinCntCryptReadPassNrChange(); });
}

SessionContext TokenActions::sessionContext() {
    GuiContext& c = main_.context();
    // The operator learns which row a failure belongs to.
    return SessionContext{c.library, c.random, c.ui, c.project, main_.captionText(), MessageOwner::MainWindow, {}, true};
}

template <typename Operation>
OperationResult TokenActions::runAllRows(Operation operation) {
    SessionContext ctx = sessionContext();
    MainWindowProgress progress(main_, *forms_.progressWindow);
    return operation(ctx, main_.context().project, progress);
}

void TokenActions::report(OperationResult result, const std::string& done, const std::string& attempted) {
    // Nothing was tried: the status keeps telling the last action.
    if (result == OperationResult::NotRun) return;
    main_.setStatus(result == OperationResult::Done ? done : "Niepowodzenie: " + attempted);
}

void TokenActions::ButtonMemReadClick() {
    const uint32_t n = main_.context().project.properties.NVMemorySize;
    report(runAllRows([](SessionContext& ctx, Project& p, ProgressSink& s) { return ReadAllMemory(ctx, p, s); }),
           "Odczytano " + Sectors(n), "odczyt sektorów");
}

void TokenActions::ButtonMemWriteClick() {
    const uint32_t n = main_.context().project.properties.NVMemorySize;
    report(runAllRows([](SessionContext& ctx, Project& p, ProgressSink& s) { return WriteAllMemory(ctx, p, s); }),
           "Zapisano " + Sectors(n), "zapis sektorów");
}

void TokenActions::ButtonCntReadClick() {
    const uint32_t n = main_.context().project.properties.CounterTableSize;
    report(runAllRows([](SessionContext& ctx, Project& p, ProgressSink& s) { return ReadAllCounters(ctx, p, s); }),
           "Odczytano " + Counters(n), "odczyt liczników");
}

void TokenActions::ButtonCntWriteClick() {
    const uint32_t n = main_.context().project.properties.CounterTableSize;
    report(runAllRows([](SessionContext& ctx, Project& p, ProgressSink& s) { return WriteAllCounters(ctx, p, s); }),
           "Zapisano " + Counters(n), "zapis liczników");
}

void TokenActions::ButtonCntWriteConfigClick() {
    const uint32_t n = main_.context().project.properties.CounterTableSize;
    report(runAllRows(
               [](SessionContext& ctx, Project& p, ProgressSink& s) { return WriteAllCounterConfig(ctx, p, s); }),
           "Zapisano konfigurację: " + Counters(n), "zapis konfiguracji liczników");
}

void TokenActions::ButtonMemReadSelClick() {
    SessionContext ctx = sessionContext();
    Project& p = main_.context().project;
    const uint32_t row = SelectedEntry(main_.Memory->StringGridMem->selectedRow());
    report(ReadMemoryRow(ctx, p, row), "Odczytano sektor nr " + Nr(row), "odczyt sektora nr " + Nr(row));
}

void TokenActions::ButtonMemWriteSelClick() {
    SessionContext ctx = sessionContext();
    Project& p = main_.context().project;
    const uint32_t row = SelectedEntry(main_.Memory->StringGridMem->selectedRow());
    report(WriteMemoryRow(ctx, p, row), "Zapisano sektor nr " + Nr(row), "zapis sektora nr " + Nr(row));
}

void TokenActions::ButtonCntSelReadClick() {
    SessionContext ctx = sessionContext();
    Project& p = main_.context().project;
    const uint32_t row = SelectedEntry(main_.Counters->StringGridCnt->selectedRow());
    report(ReadCounterRow(ctx, p, row), "Odczytano licznik nr " + Nr(row), "odczyt licznika nr " + Nr(row));
}

void TokenActions::ButtonCntSelWriteClick() {
    SessionContext ctx = sessionContext();
    Project& p = main_.context().project;
    const uint32_t row = SelectedEntry(main_.Counters->StringGridCnt->selectedRow());
    report(WriteCounterRow(ctx, p, row), "Zapisano licznik nr " + Nr(row), "zapis licznika nr " + Nr(row));
}

void TokenActions::ButtonCntSelWriteConfClick() {
    SessionContext ctx = sessionContext();
    Project& p = main_.context().project;
    const uint32_t row = SelectedEntry(main_.Counters->StringGridCnt->selectedRow());
    report(WriteCounterConfigRow(ctx, p, row), "Zapisano konfigurację licznika nr " + Nr(row),
           "zapis konfiguracji licznika nr " + Nr(row));
}

void TokenActions::ButtonCntSelIncReadClick() {
    SessionContext ctx = sessionContext();
    Project& p = main_.context().project;
    const uint32_t row = SelectedEntry(main_.Counters->StringGridCnt->selectedRow());
    uint16_t value = 0;
    report(IncrementCounterRow(ctx, p, row, value), "Zwiększono i odczytano licznik nr " + Nr(row),
           "zwiększenie licznika nr " + Nr(row));
}

void TokenActions::ButtonCntSelDecReadClick() {
    SessionContext ctx = sessionContext();
    Project& p = main_.context().project;
    const uint32_t row = SelectedEntry(main_.Counters->StringGridCnt->selectedRow());
    uint16_t value = 0;
    report(DecrementCounterRow(ctx, p, row, value), "Zmniejszono i odczytano licznik nr " + Nr(row),
           "zmniejszenie licznika nr " + Nr(row));
}

void TokenActions::ButtonCntReadCryptClick() {
    SessionContext ctx = sessionContext();
    Project& p = main_.context().project;
    const uint32_t row = SelectedEntry(main_.Counters->StringGridCnt->selectedRow());
    const auto number = static_cast<uint32_t>(main_.Counters->CSpinCntCryptReadPassNr->value());
    uint8_t out[16];
    const OperationResult r = ReadCounterEncrypted(ctx, p, row, number, out);
    if (r == OperationResult::Done)
        main_.Counters->EditCntReadCrypt->setText(QString::fromStdString(EncryptedReadText(out)));
    report(r, "Odczytano zaszyfrowany licznik nr " + Nr(row), "odczyt zaszyfrowanego licznika nr " + Nr(row));
}

void TokenActions::ButtonPassCryptClick() {
    SessionContext ctx = sessionContext();
    Project& p = main_.context().project;
    const uint32_t row = SelectedEntry(main_.Passwords->StringGridPass->selectedRow());
    uint8_t out[16];
    const OperationResult r = EncryptBlock(ctx, p, row, cryptInput_.data(), out);
    if (r == OperationResult::Done)
        main_.Passwords->EditPassCryptOutput->setText(QString::fromStdString(EncryptResultText(out)));
    report(r, "Zaszyfrowano dane hasłem nr " + Nr(row), "szyfrowanie hasłem nr " + Nr(row));
}

void TokenActions::ButtonPassDecryptClick() {
    SessionContext ctx = sessionContext();
    Project& p = main_.context().project;
    const uint32_t row = SelectedEntry(main_.Passwords->StringGridPass->selectedRow());
    uint8_t out[16];
    const OperationResult r = DecryptBlock(ctx, p, row, cryptInput_.data(), out);
    if (r == OperationResult::Done)
        main_.Passwords->EditPassCryptOutput->setText(QString::fromStdString(DecryptResultText(out)));
    report(r, "Rozszyfrowano dane hasłem nr " + Nr(row), "rozszyfrowanie hasłem nr " + Nr(row));
}

void TokenActions::EditPassCryptInputChange() {
    MaskedEdit& edit = *main_.Passwords->EditPassCryptInput;
    if (const auto block = editing::ParseHexBlockText(edit.maskedText().toStdString())) {
        cryptInput_ = *block;
        return;
    }
    edit.restoreRefused(QString::fromStdString(editing::FormatHexBlockText(cryptInput_)), main_.context().ui);
}

void TokenActions::CSpinCntCryptReadPassNrChange() {
    SpinEdit& field = *main_.Counters->CSpinCntCryptReadPassNr;

    // Leading characters up to the first one from '1' to 0x7F go; after it
    // only digits stay, so leading zeros disappear.
    const QString text = field.text();
    QString filtered;
    bool started = false;
    for (QChar c : text) {
        if (!started) started = c.unicode() >= 0x31 && c.unicode() <= 0x7F;
        if (started && IsDigit(c)) filtered += c;
    }
    if (!filtered.isEmpty() && filtered != text) {
        field.setText(filtered);
        field.deselect();
        field.setCursorPosition(static_cast<int>(field.text().size()));
    } else if (filtered.isEmpty()) {
        field.deselect();
        field.setCursorPosition(2);
        field.setText(QStringLiteral("0"));
    }

    // A digit typed on either side of a lone 0 replaces it.
    if (field.text() == QStringLiteral("0")) {
        passNrZero_ = true;
    } else {
        if (field.value() > 9 && passNrZero_) {
            field.setValue(field.value() / 10);
            field.deselect();
            field.setCursorPosition(2);
        }
        passNrZero_ = false;
    }

    const int value = field.value();
    if (value > field.maximum() || value < field.minimum()) {
        field.setValue(value > field.maximum() ? field.maximum() : field.minimum());
        field.deselect();
        field.setCursorPosition(static_cast<int>(filtered.size()));
    }
}

}  // namespace brevon::ui
