#include "ui/widgets.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QWindow>

#include "common/messages.h"

namespace brevon::ui {

QPushButton* MakeButton(const QString& objectName, const QString& text, const QString& hint, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    if (!hint.isEmpty()) button->setToolTip(hint);
    // Return presses the focused button, in dialogs and in the main window alike.
    button->setAutoDefault(true);
    return button;
}

QLabel* MakeLabel(const QString& objectName, const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(objectName);
    return label;
}

QLabel* Bold(QLabel* label) {
    // font() gives a const reference, so the change is made on a copy and takes effect only
    // through setFont.
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
    return label;
}

// Fills boxes[offset] to boxes[offset + 7], so offset may be at most 8: with offset 8, bit 3 lands
// in boxes[11]. The array only borrows the boxes; the group owns them.
QGroupBox* MakeBitGroup(const QString& title, const QString& prefix, const BitLabels& labels,
                        std::array<QCheckBox*, 16>& boxes, size_t offset, QWidget* parent) {
    auto* group = new QGroupBox(title, parent);
    auto* grid = new QGridLayout(group);
    grid->setContentsMargins(kTightMargin, 0, kTightMargin, 1);
    grid->setHorizontalSpacing(kTightSpacing);
    grid->setVerticalSpacing(0);
    for (int bit = 0; bit < 8; ++bit) {
        const BitLabel& info = labels[static_cast<size_t>(bit)];
        auto* box = new QCheckBox(group);
        box->setObjectName(prefix + QString::number(bit));
        boxes[offset + static_cast<size_t>(bit)] = box;
        auto* digit = new QLabel(QString::number(bit), group);
        // A bit without a name still gets its row, with the unused text in place of "- name".
        auto* name = new QLabel(info.name ? QStringLiteral("- ") + QString::fromUtf8(info.name)
                                          : QString::fromUtf8(kUnusedBitText),
                                group);
        if (info.hint) {
            name->setToolTip(QString::fromUtf8(info.hint));
            box->setToolTip(QString::fromUtf8(info.hint));
        }
        grid->addWidget(box, bit, 0);
        grid->addWidget(digit, bit, 1);
        grid->addWidget(name, bit, 2);
    }
    grid->setColumnStretch(2, 1);
    return group;
}

QLabel* MakeCloseRefusedNote(QWidget* parent) {
    QLabel* note = MakeLabel(QStringLiteral("LabelCloseRefused"),
                             QString::fromUtf8(MessageText(MessageId::WaitWindowCloseRefused).data()), parent);
    // One line, its room kept from the start: the note comes up while a token
    // holds the program, when a window that grew would not be drawn again.
    note->setAlignment(Qt::AlignHCenter);
    QSizePolicy keep = note->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    note->setSizePolicy(keep);
    note->hide();
    return note;
}

void ShowCloseRefused(QLabel* note) {
    // Showing a visible note changes nothing, but the beep still answers each further attempt.
    note->show();
    QApplication::beep();
}

void ShowDrawn(QWidget* window) {
    // Long enough for any window manager that maps at all; a window that never
    // appears (another workspace) only delays the work by this much.
    constexpr qint64 kMapWaitMs = 2000;
    window->show();
    QElapsedTimer waited;
    waited.start();
    QWindow* handle = window->windowHandle();
    while (handle != nullptr && !handle->isExposed() && waited.elapsed() < kMapWaitMs) {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        QThread::msleep(2);
    }
    window->repaint();
    // Sends the drawing to the display before the caller blocks.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

KeyboardKeeper::KeyboardKeeper() : widget_(QApplication::focusWidget()) {}

void KeyboardKeeper::giveBack() const {
    QWidget* w = widget_.data();
    if (w == nullptr || !w->isVisible() || !w->isEnabled()) return;
    w->setFocus(Qt::OtherFocusReason);
}

}  // namespace brevon::ui
