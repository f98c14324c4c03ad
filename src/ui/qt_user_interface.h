#pragma once
// The core's messages, questions, beeps and event pumping as the desktop shows
// them: message boxes with the given icon and caption, owned by the window the
// operation runs in.
#include <QPointer>
#include <QWidget>
#include <array>

#include "common/ui.h"

namespace brevon::ui {

class QtUserInterface final : public UserInterface {
public:
    // Which widget stands for an owner; MessageOwner::None and unset owners
    // give ownerless boxes.
    void setOwner(MessageOwner owner, QWidget* widget);
    QWidget* ownerWidget(MessageOwner owner) const;

    void showMessage(const Message& message) override;
    bool askYesNo(const Message& question) override;
    void beep() override;
    void processEvents() override;

private:
    std::array<QPointer<QWidget>, 10> owners_{};
};

}  // namespace brevon::ui
