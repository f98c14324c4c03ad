#pragma once
#ifndef BREVON_LAYER_USES_UI
#error "this target's layer may not use ui/ (cmake/BrevonLayers.cmake)"
#endif
// The core's messages, questions, beeps and event pumping as the desktop shows
// them: message boxes with the given icon and caption, owned by the window the
// operation runs in.
#include <QPointer>
#include <QWidget>
#include <array>

#include "common/user_interface.h"

class QMessageBox;

namespace brevon::ui {

// Room the window manager's title bar takes beside the caption (close box and margins).
inline constexpr int kTitleBarButtonsWidth = 96;

// The width a message box needs so its title bar shows the whole caption.
int CaptionWidth(const QString& caption);
// Keeps the box at least that wide.
void FitCaption(QMessageBox& box);

class QtUserInterface final : public UserInterface {
public:
    // Which widget stands for an owner; MessageOwner::None and unset owners
    // give ownerless boxes.
    void setOwner(MessageOwner owner, QWidget* widget);
    QWidget* ownerWidget(MessageOwner owner) const;

    void showMessage(const Message& message) override;
    bool askYesNo(const Message& question) override;
    MessageAnswer askYesNoCancel(const Message& question) override;
    void beep() override;
    void processEvents() override;

private:
    std::array<QPointer<QWidget>, 10> owners_{};
};

}  // namespace brevon::ui
