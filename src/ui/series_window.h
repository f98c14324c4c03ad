#pragma once
#ifndef BREVON_LAYER_USES_UI
#error "this target's layer may not use ui/ (cmake/BrevonLayers.cmake)"
#endif
// "Seria": the production line in a window. The project in use, the line's
// options (the records store prefilled from BREVON_RECORDS, as brevonctl takes
// it; the station's and a shared batch's names), Start/Stop, the current token's steps with "OK!", a table of the
// tokens done, the counters and the records file. It runs the same core as
// `brevonctl line run`, on the GUI thread, handling events between polls and
// exchanges so Stop (after the current token) stays usable.
#include <QDialog>
#include <array>
#include <atomic>
#include <chrono>

#include "common/result.h"
#include "line/line.h"
#include "programming/programming.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace brevon::line {
struct LineBatch;
}

namespace brevon::ui {

struct GuiContext;
class MaskedEdit;

class OutcomeText;

class SeriesWindow final : public QDialog, private line::LineObserver {
    Q_OBJECT
public:
    SeriesWindow(GuiContext& context, QWidget* parent);

    // Opening: shows the project in use.
    void prepareOpening();
    void onStartClicked();
    void onStopClicked();
    // "Nowy rejestr…": a new records store at the path typed in; the line
    // never makes one by itself, so a mistyped name cannot start a new one.
    void onNewRecordsClicked();
    bool running() const { return running_; }

    // Steps of the current token: format, the eight programming steps, verification.
    static constexpr size_t kSteps = kProgrammingSteps + 2;

    // Tokens a rate per hour needs before it means anything.
    static constexpr uint32_t kRateMinimumTokens = 3;

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    // Every showing starts in the first field, ready to be typed over.
    void showEvent(QShowEvent* event) override;

private:
    // The constructor's steps, in order.
    void makeOptionFields();
    QGroupBox* makeOptionsBox();
    QGroupBox* makeStepsBox();
    void makeTokenTable();
    void makeButtons();
    void layOut(QGroupBox* options, QGroupBox* steps);
    void connectControls();

    QLabel* projectLabel;
    QLineEdit* recordsEdit;
    QPushButton* newRecordsButton;
    QLineEdit* stationEdit;  // empty: the host name
    QLineEdit* batchEdit;    // empty: a batch of this run alone
    QLineEdit* eventsEdit;   // empty: no event stream
    QSpinBox* tokenCountSpin;
    QCheckBox* formatCheckBox;
    MaskedEdit* formatPasswordEdit;
    QLineEdit* serialEdit;
    QLineEdit* dataFileEdit;
    QLineEdit* randomKeysEdit;
    QLineEdit* recordsPasswordEdit;
    QPushButton* startButton;
    QPushButton* stopButton;
    QPushButton* closeButton;
    std::array<QLabel*, kSteps> stepLabels{};
    std::array<QLabel*, kSteps> stepOkLabels{};
    QLabel* currentTokenLabel;
    OutcomeText* lastTokenLabel;  // the last token's outcome, until the next one is found
    QTableWidget* tokenTable;
    QLabel* detailLabel;  // the whole message of the selected (or last) token
    QLabel* countersLabel;
    QLabel* statusLabel;
    QLabel* warningLabel;  // the set-up's warnings, in sight for the whole run and after it

    // Start's steps, in order: a refusal stops them.
    void refuse(const std::string& why);
    Result readPlan(line::LinePlan& plan, std::string& dataText, std::string& records) const;
    std::optional<std::string> openEvents(int& fd) const;  // the refusal, when the events file cannot be opened
    void beginRun(const line::LineBatch& batch, const std::string& records);
    line::LineSummary runLine(const Project& project, const line::LinePlan& plan, line::LineBatch& batch, int eventsFd);
    void endRun(const line::LineSummary& summary);

    void setRunning(bool running);
    void showCounters();
    // The step panel without marks, the table and counters empty: a new run.
    void clearSteps();
    void clearRun();
    void showSelectedDetail();
    // LineObserver
    void notice(const std::string& text) override;
    void waitingForToken() override;
    void tokenStarted(uint32_t tokenId, std::optional<uint64_t> serial, const std::string& label) override;
    void formatted() override;
    void programmingStep(int step) override;
    void verified() override;
    void tokenFinished(const line::TokenResult& result) override;
    void waitingForRemoval() override;

    GuiContext& context_;
    std::atomic<bool> stop_{false};
    bool running_ = false;
    uint32_t ok_ = 0;
    uint32_t failed_ = 0;
    uint32_t notVerified_ = 0;
    std::chrono::steady_clock::time_point started_;
    size_t stepsDone_ = 0;  // marks shown for the current token, in panel order
    std::string acceptedFormatPassword_;  // the last valid text of the format password field
};

// Tokens per hour to two significant digits (0 without tokens or time).
double RoundedRate(uint32_t tokens, double hours);

// The main window's "Seria (&U)" button: the window is made on first use, as a
// child of the main window, and shown modally.
void OpenSeriesWindow(GuiContext& context, QWidget* mainWindow);

}  // namespace brevon::ui
