/*
 * Answers the core's messages and questions with modal Qt boxes and hands the chosen button back
 * as a bool or a MessageAnswer. setOwner files a widget under its MessageOwner, and each later box
 * looks its parent up there. FitCaption widens a box just before exec(), once its caption and
 * buttons are set.
 */
#include "ui/qt_user_interface.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QPushButton>

#include "ui/widgets.h"

namespace brevon::ui {
namespace {

// Information leaves the switch by break, so a value outside the enumerators also ends at the
// information icon.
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

int CaptionWidth(const QString& caption) {
    // The title bar's font is the window manager's; the application font with
    // a bold margin is close, and the buttons of the bar need room too.
    QFont font = QApplication::font();
    font.setBold(true);
    // A caption 150 pixels wide in bold gives 150 + 96 = 246.
    return QFontMetrics(font).horizontalAdvance(caption) + kTitleBarButtonsWidth;
}

void FitCaption(QMessageBox& box) {
    // A message box sizes itself to its text; a short text gave a box whose
    // title bar cut the caption. A spacer across the bottom keeps it wide.
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    // Without a grid layout there is no row to add, and the box keeps its own width.
    if (!grid) return;
    // The spacer gets a new row below the last one and spans all columns. The caption is measured
    // now, so the title must already be set.
    grid->addItem(new QSpacerItem(CaptionWidth(box.windowTitle()), 0, QSizePolicy::Minimum, QSizePolicy::Minimum),
                  grid->rowCount(), 0, 1, grid->columnCount());
}

namespace {

MessageAnswer AskYesNoCancel(QWidget* owner, const QString& caption, const QString& text) {
    QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                    owner);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("&Tak"));
    box.button(QMessageBox::No)->setText(QStringLiteral("&Nie"));
    box.button(QMessageBox::Cancel)->setText(QStringLiteral("&Anuluj"));
    box.setDefaultButton(QMessageBox::Yes);
    box.setEscapeButton(QMessageBox::Cancel);
    FitCaption(box);
    switch (box.exec()) {
        case QMessageBox::Yes: return MessageAnswer::Yes;
        case QMessageBox::No: return MessageAnswer::No;
        // Whatever is neither Yes nor No, Escape and the window's close button among it, cancels.
        default: return MessageAnswer::Cancel;
    }
}

}  // namespace

void QtUserInterface::setOwner(MessageOwner owner, QWidget* widget) {
    // An owner whose number lies beyond the array is ignored; ownerWidget answers null for it.
    if (Slot(owner) < owners_.size()) owners_[Slot(owner)] = widget;
}

QWidget* QtUserInterface::ownerWidget(MessageOwner owner) const {
    // The slots are QPointers: once a widget is destroyed its slot reads null, and the box opens
    // without a parent instead of with a dangling one.
    return Slot(owner) < owners_.size() ? owners_[Slot(owner)].data() : nullptr;
}

void QtUserInterface::showMessage(const Message& message) {
    QMessageBox box(BoxIcon(message.icon), QString::fromStdString(message.caption),
                    QString::fromStdString(message.text), QMessageBox::Ok, ownerWidget(message.owner));
    FitCaption(box);
    const KeyboardKeeper keeper;
    box.exec();
    keeper.giveBack();
}

bool QtUserInterface::askYesNo(const Message& question) {
    QMessageBox box(BoxIcon(question.icon), QString::fromStdString(question.caption),
                    QString::fromStdString(question.text), QMessageBox::Yes | QMessageBox::No,
                    ownerWidget(question.owner));
    box.button(QMessageBox::Yes)->setText(QStringLiteral("&Tak"));
    box.button(QMessageBox::No)->setText(QStringLiteral("&Nie"));
    // Yes is the default for each defaultAnswer other than No.
    box.setDefaultButton(question.defaultAnswer == MessageAnswer::No ? QMessageBox::No : QMessageBox::Yes);
    // Closing the box without an answer counts as No.
    box.setEscapeButton(QMessageBox::No);
    FitCaption(box);
    const KeyboardKeeper keeper;
    const bool yes = box.exec() == QMessageBox::Yes;
    keeper.giveBack();
    return yes;
}

MessageAnswer QtUserInterface::askYesNoCancel(const Message& question) {
    return AskYesNoCancel(ownerWidget(question.owner), QString::fromStdString(question.caption),
                          QString::fromStdString(question.text));
}

void QtUserInterface::beep() { QApplication::beep(); }

void QtUserInterface::processEvents() { QCoreApplication::processEvents(); }

}  // namespace brevon::ui
