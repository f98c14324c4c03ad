#pragma once
// How a form shows another one modally. The desktop runs the dialog's own
// event loop; tests act on the shown dialog and return its result at once.
#include <QDialog>

namespace brevon::ui {

class DialogRunner {
public:
    virtual ~DialogRunner() = default;
    // Shows the dialog modally and returns its result code (0 when it was
    // closed by the window system or Escape).
    virtual int exec(QDialog& dialog) = 0;
};

class ModalDialogRunner final : public DialogRunner {
public:
    int exec(QDialog& dialog) override { return dialog.exec(); }
};

}  // namespace brevon::ui
