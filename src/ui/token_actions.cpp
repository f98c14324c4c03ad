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

// A status text about one row, by its number.
std::string Nr(MessageId text, uint32_t row) { return FormatMessage(text, static_cast<unsigned>(row)); }

}  // namespace

TokenActions::TokenActions(MainWindow& main, Forms& forms) : QObject(&main), main_(main), forms_(forms) {
    MemPage& mem = *main_.Memory;
    CntPage& cnt = *main_.Counters;
    PassPage& pass = *main_.Passwords;
    const auto wire = [this](QPushButton* button, void (TokenActions::*handler)()) {
        connect(button, &QPushButton::clicked, this, [this, handler] { (this->*handler)(); });
    };
    wire(mem.ButtonMemRead, &TokenActions::readMemory);
    wire(mem.ButtonMemWrite, &TokenActions::writeMemory);
    wire(mem.ButtonMemReadSel, &TokenActions::readSelectedSector);
    wire(mem.ButtonMemWriteSel, &TokenActions::writeSelectedSector);
    wire(cnt.ButtonCntRead, &TokenActions::readCounters);
    wire(cnt.ButtonCntWrite, &TokenActions::writeCounters);
    wire(cnt.ButtonCntWriteConfig, &TokenActions::writeCounterConfigs);
    wire(cnt.ButtonCntSelRead, &TokenActions::readSelectedCounter);
    wire(cnt.ButtonCntSelWrite, &TokenActions::writeSelectedCounter);
    wire(cnt.ButtonCntSelWriteConf, &TokenActions::writeSelectedCounterConfig);
    wire(cnt.ButtonCntSelIncRead, &TokenActions::incrementSelectedCounter);
    wire(cnt.ButtonCntSelDecRead, &TokenActions::decrementSelectedCounter);
    wire(cnt.ButtonCntReadCrypt, &TokenActions::readCounterEncrypted);
    wire(pass.ButtonPassCrypt, &TokenActions::encryptWithPassword);
    wire(pass.ButtonPassDecrypt, &TokenActions::decryptWithPassword);
    connect(pass.EditPassCryptInput, &QLineEdit::textChanged, this, [this] { onCryptInputEdited(); });
    connect(cnt.cryptReadPasswordNumber, &QLineEdit::textChanged, this, [this] { onPasswordNumberEdited(); });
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
    main_.setStatus(result == OperationResult::Done ? done : FormatMessage(MessageId::StatusLineFailed, attempted.c_str()));
}

void TokenActions::readMemory() {
    const uint32_t n = main_.context().project.properties.NVMemorySize;
    report(runAllRows([](SessionContext& ctx, Project& p, ProgressSink& s) { return ReadAllMemory(ctx, p, s); }),
           FormatMessage(MessageId::StatusLineRead, SectorCountText(n).c_str()), FormatMessage(MessageId::StatusLineSectorsReadAttempt));
}

void TokenActions::writeMemory() {
    const uint32_t n = main_.context().project.properties.NVMemorySize;
    report(runAllRows([](SessionContext& ctx, Project& p, ProgressSink& s) { return WriteAllMemory(ctx, p, s); }),
           FormatMessage(MessageId::StatusLineWritten, SectorCountText(n).c_str()), FormatMessage(MessageId::StatusLineSectorsWriteAttempt));
}

void TokenActions::readCounters() {
    const uint32_t n = main_.context().project.properties.CounterTableSize;
    report(runAllRows([](SessionContext& ctx, Project& p, ProgressSink& s) { return ReadAllCounters(ctx, p, s); }),
           FormatMessage(MessageId::StatusLineRead, CounterCountText(n).c_str()), FormatMessage(MessageId::StatusLineCountersReadAttempt));
}

void TokenActions::writeCounters() {
    const uint32_t n = main_.context().project.properties.CounterTableSize;
    report(runAllRows([](SessionContext& ctx, Project& p, ProgressSink& s) { return WriteAllCounters(ctx, p, s); }),
           FormatMessage(MessageId::StatusLineWritten, CounterCountText(n).c_str()), FormatMessage(MessageId::StatusLineCountersWriteAttempt));
}

void TokenActions::writeCounterConfigs() {
    const uint32_t n = main_.context().project.properties.CounterTableSize;
    report(runAllRows(
               [](SessionContext& ctx, Project& p, ProgressSink& s) { return WriteAllCounterConfig(ctx, p, s); }),
           FormatMessage(MessageId::StatusLineConfigWritten, CounterCountText(n).c_str()), FormatMessage(MessageId::StatusLineConfigsWriteAttempt));
}

void TokenActions::readSelectedSector() {
    SessionContext ctx = sessionContext();
    Project& p = main_.context().project;
    const uint32_t row = SelectedEntry(main_.Memory->StringGridMem->selectedRow());
    report(ReadMemoryRow(ctx, p, row), Nr(MessageId::StatusLineSectorRead, row), Nr(MessageId::StatusLineSectorReadAttempt, row));
}

void TokenActions::writeSelectedSector() {
    SessionContext ctx = sessionContext();
    Project& p = main_.context().project;
    const uint32_t row = SelectedEntry(main_.Memory->StringGridMem->selectedRow());
    report(WriteMemoryRow(ctx, p, row), Nr(MessageId::StatusLineSectorWritten, row), Nr(MessageId::StatusLineSectorWriteAttempt, row));
}

void TokenActions::readSelectedCounter() {
    SessionContext ctx = sessionContext();
    Project& p = main_.context().project;
    const uint32_t row = SelectedEntry(main_.Counters->StringGridCnt->selectedRow());
    report(ReadCounterRow(ctx, p, row), Nr(MessageId::StatusLineCounterRead, row), Nr(MessageId::StatusLineCounterReadAttempt, row));
}

void TokenActions::writeSelectedCounter() {
    SessionContext ctx = sessionContext();
    Project& p = main_.context().project;
    const uint32_t row = SelectedEntry(main_.Counters->StringGridCnt->selectedRow());
    report(WriteCounterRow(ctx, p, row), Nr(MessageId::StatusLineCounterWritten, row), Nr(MessageId::StatusLineCounterWriteAttempt, row));
}

void TokenActions::writeSelectedCounterConfig() {
    SessionContext ctx = sessionContext();
    Project& p = main_.context().project;
    const uint32_t row = SelectedEntry(main_.Counters->StringGridCnt->selectedRow());
    report(WriteCounterConfigRow(ctx, p, row), Nr(MessageId::StatusLineCounterConfigWritten, row),
           Nr(MessageId::StatusLineCounterConfigAttempt, row));
}

void TokenActions::incrementSelectedCounter() {
    SessionContext ctx = sessionContext();
    Project& p = main_.context().project;
    const uint32_t row = SelectedEntry(main_.Counters->StringGridCnt->selectedRow());
    uint16_t value = 0;
    report(IncrementCounterRow(ctx, p, row, value), Nr(MessageId::StatusLineCounterIncremented, row),
           Nr(MessageId::StatusLineCounterIncrementAttempt, row));
}

void TokenActions::decrementSelectedCounter() {
    SessionContext ctx = sessionContext();
    Project& p = main_.context().project;
    const uint32_t row = SelectedEntry(main_.Counters->StringGridCnt->selectedRow());
    uint16_t value = 0;
    report(DecrementCounterRow(ctx, p, row, value), Nr(MessageId::StatusLineCounterDecremented, row),
           Nr(MessageId::StatusLineCounterDecrementAttempt, row));
}

void TokenActions::readCounterEncrypted() {
    SessionContext ctx = sessionContext();
    Project& p = main_.context().project;
    const uint32_t row = SelectedEntry(main_.Counters->StringGridCnt->selectedRow());
    const auto number = static_cast<uint32_t>(main_.Counters->cryptReadPasswordNumber->value());
    uint8_t out[16];
    const OperationResult r = ReadCounterEncrypted(ctx, p, row, number, out);
    if (r == OperationResult::Done)
        main_.Counters->EditCntReadCrypt->setText(QString::fromStdString(EncryptedReadText(out)));
    report(r, Nr(MessageId::StatusLineEncryptedCounterRead, row), Nr(MessageId::StatusLineEncryptedCounterAttempt, row));
}

void TokenActions::encryptWithPassword() {
    SessionContext ctx = sessionContext();
    Project& p = main_.context().project;
    const uint32_t row = SelectedEntry(main_.Passwords->StringGridPass->selectedRow());
    uint8_t out[16];
    const OperationResult r = EncryptBlock(ctx, p, row, cryptInput_.data(), out);
    if (r == OperationResult::Done)
        main_.Passwords->EditPassCryptOutput->setText(QString::fromStdString(EncryptResultText(out)));
    report(r, Nr(MessageId::StatusLineEncrypted, row), Nr(MessageId::StatusLineEncryptAttempt, row));
}

void TokenActions::decryptWithPassword() {
    SessionContext ctx = sessionContext();
    Project& p = main_.context().project;
    const uint32_t row = SelectedEntry(main_.Passwords->StringGridPass->selectedRow());
    uint8_t out[16];
    const OperationResult r = DecryptBlock(ctx, p, row, cryptInput_.data(), out);
    if (r == OperationResult::Done)
        main_.Passwords->EditPassCryptOutput->setText(QString::fromStdString(DecryptResultText(out)));
    report(r, Nr(MessageId::StatusLineDecrypted, row), Nr(MessageId::StatusLineDecryptAttempt, row));
}

void TokenActions::onCryptInputEdited() {
    MaskedEdit& edit = *main_.Passwords->EditPassCryptInput;
    if (const auto block = editing::ParseHexBlockText(edit.maskedText().toStdString())) {
        cryptInput_ = *block;
        return;
    }
    edit.restoreRefused(QString::fromStdString(editing::FormatHexBlockText(cryptInput_)), main_.context().ui);
}

void TokenActions::onPasswordNumberEdited() {
    SpinEdit& field = *main_.Counters->cryptReadPasswordNumber;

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
