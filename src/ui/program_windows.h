#pragma once
#ifndef BREVON_LAYER_USES_UI
#error "this target's layer may not use ui/ (cmake/BrevonLayers.cmake)"
#endif
// The programming dialog and its progress window with the eight step lines.
#include <QDialog>
#include <array>

#include "programming/programming.h"

class QLabel;
class QPushButton;

namespace brevon::ui {

struct GuiContext;

// "Trwa programowanie Brevonu:": a line per step whose "OK!" appears when the
// step has succeeded, the finish line, and Close, enabled only at the end.
class ProgramInfoWindow final : public QDialog {
    Q_OBJECT
public:
    explicit ProgramInfoWindow(QWidget* parent);

    // Before a run: Close disabled, every status label and the finish line hidden.
    void reset();
    void onCloseClicked();

    // A step has succeeded: its "OK!" shows.
    void showStepDone(int step);
    // The run is over: the finish line shows and Close takes input.
    void showFinished();
    // The run failed after `stepsDone` steps: the next step is marked as the
    // one that failed, the finish line says the programming was not
    // completed, and the window stays, with its steps, until Close.
    void showFailed(int stepsDone);

signals:
    void closedByUser();

protected:
    // No close box: the window goes only by Close, once the run is over.
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::array<QLabel*, kProgrammingSteps> stepLabels{};
    std::array<QLabel*, kProgrammingSteps> stepOkLabels{};
    QLabel* finishLabel;
    QPushButton* closeButton;
};

class ProgramWindow final : public QDialog, private ProgrammingObserver {
    Q_OBJECT
public:
    ProgramWindow(GuiContext& context, QWidget* parent);
    // The progress window is made after this dialog, in the windows' fixed order.
    void attachProgress(ProgramInfoWindow& info);

    // Opening: TargetID is already the project's ID; the label shows it.
    void prepareOpening();
    void onProgramClicked();
    void onCloseClicked();

signals:
    // A run has ended with every step done (before the user closes the progress window).
    void programmed(uint32_t targetId);
    // A run was started and did not succeed (its message has been shown).
    void programmingFailed(uint32_t targetId);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void stepSucceeded(int step) override;
    void requestDone() override {}
    // A failed run's message, and the progress window taken down in the order the operator knows.
    void showFailure(const Outcome& failure);
    void finished() override;

    QLabel* idLabel;
    QPushButton* programButton;
    QPushButton* closeButton;
    GuiContext& context_;
    ProgramInfoWindow* info_ = nullptr;
    int stepsDone_ = 0;  // steps of the current run that succeeded
};

}  // namespace brevon::ui
