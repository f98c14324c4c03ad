/*
 * A line edit with two arrow buttons laid over its right edge, where the text itself is the only
 * store of the number. The buttons and the Up and Down keys take the same path: read the text, add
 * or subtract one, write it back within the bounds. Typed text is not bounded here.
 */
#include "ui/spin_edit.h"

#include <QKeyEvent>
#include <QToolButton>
#include <limits>

namespace brevon::ui {

SpinEdit::SpinEdit(QWidget* parent) : QLineEdit(parent), up_(new QToolButton(this)), down_(new QToolButton(this)) {
    up_->setArrowType(Qt::UpArrow);
    down_->setArrowType(Qt::DownArrow);
    for (QToolButton* button : {up_, down_}) {
        button->setCursor(Qt::ArrowCursor);
        button->setFocusPolicy(Qt::NoFocus);
        button->setAutoRepeat(true);
    }
    connect(up_, &QToolButton::clicked, this, [this] { step(1); });
    connect(down_, &QToolButton::clicked, this, [this] { step(-1); });
    setText(QStringLiteral("0"));
}

// A maximum below the minimum becomes the minimum. The text already shown stays as it is until the
// next setValue.
void SpinEdit::setMaximum(int maximum) { maximum_ = maximum < minimum_ ? minimum_ : maximum; }

int SpinEdit::value() const {
    bool ok = false;
    const int v = text().toInt(&ok);
    if (ok) return v;
    // Too many digits for an int still means a number above every bound.
    bool digits = !text().isEmpty();
    for (QChar c : text()) digits = digits && c >= u'0' && c <= u'9';
    return digits ? std::numeric_limits<int>::max() : minimum_;
}

void SpinEdit::setValue(int value) {
    if (value < minimum_) value = minimum_;
    if (value > maximum_) value = maximum_;
    setText(QString::number(value));
}

void SpinEdit::step(int delta) { setValue(value() + delta); }

void SpinEdit::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down) {
        step(event->key() == Qt::Key_Up ? 1 : -1);
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void SpinEdit::resizeEvent(QResizeEvent* event) {
    QLineEdit::resizeEvent(event);
    const int w = 16;
    const int h = height() / 2;
    // At height 25, h is 12: up covers rows 1-11, down rows 12-23, leaving a one-pixel edge.
    up_->setGeometry(width() - w - 1, 1, w, h - 1);
    down_->setGeometry(width() - w - 1, h, w, height() - h - 1);
    // Keeps the text from running under the buttons.
    setTextMargins(0, 0, w, 0);
}

}  // namespace brevon::ui
