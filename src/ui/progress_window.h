#pragma once
#ifndef BREVON_LAYER_USES_UI
#error "this target's layer may not use ui/ (cmake/BrevonLayers.cmake)"
#endif
// "Proszę czekać..." with a progress bar, shown without being modal while a
// whole-table token operation runs.
#include <QDialog>
#include <QPointer>

#include "common/user_interface.h"

class QLabel;
class QProgressBar;

namespace brevon::ui {

class ProgressWindow final : public QDialog, public ProgressSink {
    Q_OBJECT
public:
    explicit ProgressWindow(QWidget* parent);

    void begin(uint32_t maximum) override;
    void setPosition(uint32_t position) override;
    void end() override;

protected:
    // The operation that showed the window hides it; a close asked for
    // meanwhile is refused with a word.
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QProgressBar* progressBar;
    QLabel* closeRefusedLabel;
    QPointer<QWidget> home_;  // the owner outside modal dialogs (the main window)
};

}  // namespace brevon::ui
