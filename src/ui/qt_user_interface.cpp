#include "ui/qt_user_interface.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace brevon::ui {
namespace {

QMessageBox::Icon BoxIcon(MessageIcon icon) {
    switch (icon) {
        case MessageIcon::Warning: return QMessageBox::Warning;
        case MessageIcon::Error: return QMessageBox::Critical;
        case MessageIcon::Question: return QMessageBox::Question;
        case MessageIcon::Information: break;
    }
    return QMessageBox::Information;
}

size_t Slot(MessageOwner owner) { return static_cast<size_t>(owner); }

}  // namespace

void QtUserInterface::setOwner(MessageOwner owner, QWidget* widget) {
    if (Slot(owner) < owners_.size()) owners_[Slot(owner)] = widget;
}

QWidget* QtUserInterface::ownerWidget(MessageOwner owner) const {
    return Slot(owner) < owners_.size() ? owners_[Slot(owner)].data() : nullptr;
}

void QtUserInterface::showMessage(const Message& message) {
    QMessageBox box(BoxIcon(message.icon), QString::fromStdString(message.caption),
                    QString::fromStdString(message.text), QMessageBox::Ok, ownerWidget(message.owner));
    box.exec();
}

bool QtUserInterface::askYesNo(const Message& question) {
    QMessageBox box(BoxIcon(question.icon), QString::fromStdString(question.caption),
                    QString::fromStdString(question.text), QMessageBox::Yes | QMessageBox::No,
                    ownerWidget(question.owner));
    box.button(QMessageBox::Yes)->setText(QStringLiteral("&Tak"));
    box.button(QMessageBox::No)->setText(QStringLiteral("&Nie"));
    // Closing the box without an answer counts as No.
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void QtUserInterface::beep() { QApplication::beep(); }

void QtUserInterface::processEvents() { QCoreApplication::processEvents(); }

}  // namespace brevon::ui
