#include "ui/token_actions.h"

#include <QLineEdit>
#include <QPushButton>

#include "project/editing.h"
#include "project/token_operations.h"
#include "ui/forms.h"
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
        window_.setWindowTitle(main_.windowTitle());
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
    return SessionContext{c.library, c.random, c.ui, c.project, main_.windowTitle().toStdString(),
                          MessageOwner::MainWindow, {}};
}

template <typename Operation>
void TokenActions::runAllRows(Operation operation) {
    SessionContext ctx = sessionContext();
    MainWindowProgress progress(main_, *forms_.progressWindow);
    operation(ctx, main_.context().project, progress);
}

void TokenActions::ButtonMemReadClick() {
    runAllRows([](SessionContext& ctx, Project& p, ProgressSink& s) { ReadAllMemory(ctx, p, s); });
}

void TokenActions::ButtonMemWriteClick() {
    runAllRows([](SessionContext& ctx, Project& p, ProgressSink& s) { WriteAllMemory(ctx, p, s); });
}

void TokenActions::ButtonCntReadClick() {
    runAllRows([](SessionContext& ctx, Project& p, ProgressSink& s) { ReadAllCounters(ctx, p, s); });
}

void TokenActions::ButtonCntWriteClick() {
    runAllRows([](SessionContext& ctx, Project& p, ProgressSink& s) { WriteAllCounters(ctx, p, s); });
}

void TokenActions::ButtonCntWriteConfigClick() {
    runAllRows([](SessionContext& ctx, Project& p, ProgressSink& s) { WriteAllCounterConfig(ctx, p, s); });
}

void TokenActions::ButtonMemReadSelClick() {
    SessionContext ctx = sessionContext();
    Project& p = main_.context().project;
    ReadMemoryRow(ctx, p, SelectedEntry(p.memGrid));
}

void TokenActions::ButtonMemWriteSelClick() {
    SessionContext ctx = sessionContext();
    Project& p = main_.context().project;
    WriteMemoryRow(ctx, p, SelectedEntry(p.memGrid));
}

void TokenActions::ButtonCntSelReadClick() {
    SessionContext ctx = sessionContext();
    Project& p = main_.context().project;
    ReadCounterRow(ctx, p, SelectedEntry(p.cntGrid));
}

void TokenActions::ButtonCntSelWriteClick() {
    SessionContext ctx = sessionContext();
    Project& p = main_.context().project;
    WriteCounterRow(ctx, p, SelectedEntry(p.cntGrid));
}

void TokenActions::ButtonCntSelWriteConfClick() {
    SessionContext ctx = sessionContext();
    Project& p = main_.context().project;
    WriteCounterConfigRow(ctx, p, SelectedEntry(p.cntGrid));
}

void TokenActions::ButtonCntSelIncReadClick() {
    SessionContext ctx = sessionContext();
    Project& p = main_.context().project;
    uint16_t value = 0;
    IncrementCounterRow(ctx, p, SelectedEntry(p.cntGrid), value);
}

void TokenActions::ButtonCntSelDecReadClick() {
    SessionContext ctx = sessionContext();
    Project& p = main_.context().project;
    uint16_t value = 0;
    DecrementCounterRow(ctx, p, SelectedEntry(p.cntGrid), value);
}

void TokenActions::ButtonCntReadCryptClick() {
    SessionContext ctx = sessionContext();
    Project& p = main_.context().project;
    const auto number = static_cast<uint32_t>(main_.Counters->CSpinCntCryptReadPassNr->value());
    uint8_t out[16];
    if (ReadCounterEncrypted(ctx, p, SelectedEntry(p.cntGrid), number, out) == OperationResult::Done)
        main_.Counters->EditCntReadCrypt->setText(QString::fromStdString(EncryptedReadText(out)));
}

void TokenActions::ButtonPassCryptClick() {
    SessionContext ctx = sessionContext();
    Project& p = main_.context().project;
    uint8_t out[16];
    if (EncryptBlock(ctx, p, SelectedEntry(p.passGrid), cryptInput_.data(), out) == OperationResult::Done)
        main_.Passwords->EditPassCryptOutput->setText(QString::fromStdString(EncryptResultText(out)));
}

void TokenActions::ButtonPassDecryptClick() {
    SessionContext ctx = sessionContext();
    Project& p = main_.context().project;
    uint8_t out[16];
    if (DecryptBlock(ctx, p, SelectedEntry(p.passGrid), cryptInput_.data(), out) == OperationResult::Done)
        main_.Passwords->EditPassCryptOutput->setText(QString::fromStdString(DecryptResultText(out)));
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
