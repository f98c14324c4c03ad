#include "ui/token_actions.h"

#include <QCoreApplication>

#include "project/project_document.h"
#include "project/token_operations.h"
#include "ui/forms.h"
#include "ui/gui_context.h"
#include "ui/main_window.h"
#include "ui/progress_window.h"
#include "ui/table_pages.h"
#include "ui/widgets.h"

namespace brevon::ui {
namespace {

// The progress window of a whole-table operation, shown with the main window
// disabled; ends restore both.
class MainWindowProgress final : public ProgressSink {
public:
    MainWindowProgress(QWidget& main, ProgressWindow& window) : main_(main), window_(window) {}
    // Calls end() so that the main window is enabled again even if the operation returns early or
    // throws. As a result end() can run without a begin() before it, or a second time, and
    // ProgressWindow::end has to cope with both.
    ~MainWindowProgress() override { end(); }

    void begin(uint32_t maximum) override {
        // The order matters: the main window is disabled first and the progress window enabled
        // after it. The other way round, a progress window owned by the main window would end up
        // disabled too.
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
    // Both are references, so the two windows have to outlive this object; it restores their state
    // but does not own them.
    QWidget& main_;
    ProgressWindow& window_;
};

// A status text about one row, by its number.
std::string Nr(FormatId<unsigned> text, uint32_t row) { return FormatMessage(text, static_cast<unsigned>(row)); }

}  // namespace

// The main window becomes the QObject parent and so deletes this object with itself. The pages and
// forms are held by reference and must stay alive as long as requests can arrive.
TokenActions::TokenActions(MainWindow& main, PassPage& passwords, MemPage& memory, CntPage& counters, Forms& forms)
    : QObject(&main), main_(main), passwords_(passwords), memory_(memory), counters_(counters), forms_(forms) {
    connect(&passwords_, &PassPage::actionRequested, this, [this](TokenAction a) { run(a); });
    connect(&memory_, &MemPage::actionRequested, this, [this](TokenAction a) { run(a); });
    connect(&counters_, &CntPage::actionRequested, this, [this](TokenAction a) { run(a); });
}

void TokenActions::run(TokenAction action) {
    // The button pressed gets the keyboard back after the boxes and the
    // disabled window of the operation.
    const KeyboardKeeper keeper;
    dispatch(action);
    keeper.giveBack();
}

void TokenActions::dispatch(TokenAction action) {
    switch (action) {
        case TokenAction::ReadMemory:
            return readMemory();
        case TokenAction::WriteMemory:
            return writeMemory();
        case TokenAction::ReadSelectedSector:
            return readSelectedSector();
        case TokenAction::WriteSelectedSector:
            return writeSelectedSector();
        case TokenAction::ReadCounters:
            return readCounters();
        case TokenAction::WriteCounters:
            return writeCounters();
        case TokenAction::WriteCounterConfigs:
            return writeCounterConfigs();
        case TokenAction::ReadSelectedCounter:
            return readSelectedCounter();
        case TokenAction::WriteSelectedCounter:
            return writeSelectedCounter();
        case TokenAction::WriteSelectedCounterConfig:
            return writeSelectedCounterConfig();
        case TokenAction::IncrementSelectedCounter:
            return incrementSelectedCounter();
        case TokenAction::DecrementSelectedCounter:
            return decrementSelectedCounter();
        case TokenAction::ReadCounterEncrypted:
            return readCounterEncrypted();
        case TokenAction::EncryptWithPassword:
            return encryptWithPassword();
        case TokenAction::DecryptWithPassword:
            return decryptWithPassword();
    }
}

TokenOperationContext TokenActions::sessionContext() {
    GuiContext& c = main_.context();
    // A failure is told under the caption the operation started with (a read changes the project).
    caption_ = main_.captionText();
    // The operator learns which row a failure belongs to.
    return TokenOperationContext{c.library, c.random, c.ui, {}, true};
}

template <typename Operation>
OperationOutcome TokenActions::runAllRows(Operation operation, const std::string& attempted) {
    TokenOperationContext ctx = sessionContext();
    MainWindowProgress progress(main_, *forms_.progressWindow);
    // What the token gave is one step of the history (undone as a whole).
    TokenWrites writes(main_.document(), attempted);
    return operation(ctx, writes.model(), progress);
}

void TokenActions::report(const OperationOutcome& result, const std::string& done, const std::string& attempted) {
    // Nothing was tried: the status keeps telling the last action.
    if (result.result == OperationResult::NotRun) return;
    ShowOutcome(main_.context().ui, result.outcome, caption_, MessageOwner::MainWindow);
    main_.setStatus(result.done() ? done : FormatMessage(MessageId::StatusLineFailed, attempted.c_str()));
}

void TokenActions::readMemory() {
    const uint32_t n = main_.project().properties().NVMemorySize;
    const std::string attempted = FormatMessage(MessageId::StatusLineSectorsReadAttempt);
    report(runAllRows(
               [](TokenOperationContext& ctx, ProjectModel& m, ProgressSink& s) { return ReadAllMemory(ctx, m, s); },
               attempted),
           FormatMessage(MessageId::StatusLineRead, SectorCountText(n).c_str()), attempted);
}

void TokenActions::writeMemory() {
    const uint32_t n = main_.project().properties().NVMemorySize;
    const std::string attempted = FormatMessage(MessageId::StatusLineSectorsWriteAttempt);
    report(runAllRows([](TokenOperationContext& ctx, ProjectModel& m,
                         ProgressSink& s) { return WriteAllMemory(ctx, m.project(), s); },
                      attempted),
           FormatMessage(MessageId::StatusLineWritten, SectorCountText(n).c_str()), attempted);
}

void TokenActions::readCounters() {
    const uint32_t n = main_.project().properties().CounterTableSize;
    const std::string attempted = FormatMessage(MessageId::StatusLineCountersReadAttempt);
    report(runAllRows(
               [](TokenOperationContext& ctx, ProjectModel& m, ProgressSink& s) { return ReadAllCounters(ctx, m, s); },
               attempted),
           FormatMessage(MessageId::StatusLineRead, CounterCountText(n).c_str()), attempted);
}

void TokenActions::writeCounters() {
    const uint32_t n = main_.project().properties().CounterTableSize;
    const std::string attempted = FormatMessage(MessageId::StatusLineCountersWriteAttempt);
    report(runAllRows([](TokenOperationContext& ctx, ProjectModel& m,
                         ProgressSink& s) { return WriteAllCounters(ctx, m.project(), s); },
                      attempted),
           FormatMessage(MessageId::StatusLineWritten, CounterCountText(n).c_str()), attempted);
}

void TokenActions::writeCounterConfigs() {
    const uint32_t n = main_.project().properties().CounterTableSize;
    const std::string attempted = FormatMessage(MessageId::StatusLineConfigsWriteAttempt);
    report(runAllRows([](TokenOperationContext& ctx, ProjectModel& m,
                         ProgressSink& s) { return WriteAllCounterConfig(ctx, m.project(), s); },
                      attempted),
           FormatMessage(MessageId::StatusLineConfigWritten, CounterCountText(n).c_str()), attempted);
}

void TokenActions::readSelectedSector() {
    TokenOperationContext ctx = sessionContext();
    const uint32_t row = memory_.selectedEntry();
    const std::string attempted = Nr(MessageId::StatusLineSectorReadAttempt, row);
    TokenWrites writes(main_.document(), attempted);
    report(ReadMemoryRow(ctx, writes.model(), row), Nr(MessageId::StatusLineSectorRead, row), attempted);
}

void TokenActions::writeSelectedSector() {
    TokenOperationContext ctx = sessionContext();
    const Project& p = main_.project();
    const uint32_t row = memory_.selectedEntry();
    report(WriteMemoryRow(ctx, p, row), Nr(MessageId::StatusLineSectorWritten, row),
           Nr(MessageId::StatusLineSectorWriteAttempt, row));
}

void TokenActions::readSelectedCounter() {
    TokenOperationContext ctx = sessionContext();
    const uint32_t row = counters_.selectedEntry();
    const std::string attempted = Nr(MessageId::StatusLineCounterReadAttempt, row);
    TokenWrites writes(main_.document(), attempted);
    report(ReadCounterRow(ctx, writes.model(), row), Nr(MessageId::StatusLineCounterRead, row), attempted);
}

void TokenActions::writeSelectedCounter() {
    TokenOperationContext ctx = sessionContext();
    const Project& p = main_.project();
    const uint32_t row = counters_.selectedEntry();
    report(WriteCounterRow(ctx, p, row), Nr(MessageId::StatusLineCounterWritten, row),
           Nr(MessageId::StatusLineCounterWriteAttempt, row));
}

void TokenActions::writeSelectedCounterConfig() {
    TokenOperationContext ctx = sessionContext();
    const Project& p = main_.project();
    const uint32_t row = counters_.selectedEntry();
    report(WriteCounterConfigRow(ctx, p, row), Nr(MessageId::StatusLineCounterConfigWritten, row),
           Nr(MessageId::StatusLineCounterConfigAttempt, row));
}

void TokenActions::incrementSelectedCounter() {
    TokenOperationContext ctx = sessionContext();
    const uint32_t row = counters_.selectedEntry();
    const std::string attempted = Nr(MessageId::StatusLineCounterIncrementAttempt, row);
    TokenWrites writes(main_.document(), attempted);
    uint16_t value = 0;
    report(IncrementCounterRow(ctx, writes.model(), row, value), Nr(MessageId::StatusLineCounterIncremented, row),
           attempted);
}

void TokenActions::decrementSelectedCounter() {
    TokenOperationContext ctx = sessionContext();
    const uint32_t row = counters_.selectedEntry();
    const std::string attempted = Nr(MessageId::StatusLineCounterDecrementAttempt, row);
    TokenWrites writes(main_.document(), attempted);
    uint16_t value = 0;
    report(DecrementCounterRow(ctx, writes.model(), row, value), Nr(MessageId::StatusLineCounterDecremented, row),
           attempted);
}

void TokenActions::readCounterEncrypted() {
    TokenOperationContext ctx = sessionContext();
    const Project& p = main_.project();
    const uint32_t row = counters_.selectedEntry();
    const auto number = counters_.cryptPasswordNumber();
    uint8_t out[16];
    const OperationOutcome r = ReadCounterEncrypted(ctx, p, row, number, out);
    if (r.done()) counters_.setEncryptedReadText(QString::fromStdString(EncryptedReadText(out)));
    report(r, Nr(MessageId::StatusLineEncryptedCounterRead, row),
           Nr(MessageId::StatusLineEncryptedCounterAttempt, row));
}

void TokenActions::encryptWithPassword() {
    TokenOperationContext ctx = sessionContext();
    const Project& p = main_.project();
    const uint32_t row = passwords_.selectedEntry();
    uint8_t out[16];
    const OperationOutcome r = EncryptBlock(ctx, p, row, passwords_.cryptInput().data(), out);
    if (r.done()) passwords_.setCryptOutputText(QString::fromStdString(EncryptResultText(out)));
    report(r, Nr(MessageId::StatusLineEncrypted, row), Nr(MessageId::StatusLineEncryptAttempt, row));
}

void TokenActions::decryptWithPassword() {
    TokenOperationContext ctx = sessionContext();
    const Project& p = main_.project();
    const uint32_t row = passwords_.selectedEntry();
    uint8_t out[16];
    const OperationOutcome r = DecryptBlock(ctx, p, row, passwords_.cryptInput().data(), out);
    if (r.done()) passwords_.setCryptOutputText(QString::fromStdString(DecryptResultText(out)));
    report(r, Nr(MessageId::StatusLineDecrypted, row), Nr(MessageId::StatusLineDecryptAttempt, row));
}

}  // namespace brevon::ui
