#pragma once
#ifndef BREVON_LAYER_USES_UI
#error "this target's layer may not use ui/ (cmake/BrevonLayers.cmake)"
#endif
// How a form shows another one modally, and how it waits for a non-modal
// window to be closed by the user. The desktop runs event loops; tests act on
// the shown window and return at once.
#include <QDialog>

namespace brevon::ui {

class DialogRunner {
public:
    virtual ~DialogRunner() = default;
    // Shows the dialog modally and returns its result code (QDialog::Rejected
    // when it was closed by the window system or Escape).
    virtual int exec(QDialog& dialog) = 0;
    // Keeps the program responsive until the window is hidden.
    virtual void waitWhileVisible(QWidget& window) = 0;
};

class ModalDialogRunner final : public DialogRunner {
public:
    int exec(QDialog& dialog) override { return dialog.exec(); }
    // Looks every 100 ms whether the window is still shown, handling events meanwhile.
    void waitWhileVisible(QWidget& window) override;
};

}  // namespace brevon::ui
