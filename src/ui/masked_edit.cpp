#include "ui/masked_edit.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QKeyEvent>

#include "common/user_interface.h"

namespace brevon::ui {
namespace {

constexpr QChar kInputPosition = u'#';
constexpr QChar kBlank = u'_';

// Characters that Qt's mask syntax would read as commands.
bool IsMaskMeta(QChar c) { return QStringLiteral("AaNnXx90Dd#HhBb><!{}[]\\;").contains(c); }

QString QtInputMask(const QString& pattern) {
    QString mask = QStringLiteral(">");
    for (QChar c : pattern) {
        if (c == kInputPosition) {
            mask += u'N';  // a letter or a digit, as the fields have always taken
        } else {
            if (IsMaskMeta(c)) mask += u'\\';
            mask += c;
        }
    }
    mask += u';';
    mask += kBlank;
    return mask;
}

}  // namespace

MaskedEdit::MaskedEdit(const QString& pattern, bool textKeepsLiterals, QWidget* parent)
    : QLineEdit(parent), pattern_(pattern), keepsLiterals_(textKeepsLiterals) {
    setInputMask(QtInputMask(pattern));
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
}

QString MaskedEdit::maskedText() const {
    const QString shown = displayText();
    QString text;
    for (qsizetype i = 0; i < pattern_.size(); ++i) {
        const QChar c = i < shown.size() ? shown[i] : kBlank;
        if (pattern_[i] == kInputPosition)
            text += c == kBlank ? QChar(u' ') : c;
        else if (keepsLiterals_)
            text += pattern_[i];
    }
    return text;
}

void MaskedEdit::setMaskedText(const QString& text) {
    // Qt places the characters of a text that lacks the literals into the
    // input positions and skips the literals of a text that has them.
    setText(text);
}

void MaskedEdit::keyPressEvent(QKeyEvent* event) {
    // A character typed over a selection overwrites from the selection's
    // start; replacing the selection as a whole would blank the rest of the
    // field and the check would refuse the half-empty text.
    if (hasSelectedText() && !event->text().isEmpty() && event->text().at(0).isPrint()) {
        const int start = selectionStart();
        deselect();
        setCursorPosition(start);
    }
    QLineEdit::keyPressEvent(event);
}

void MaskedEdit::restoreRefused(const QString& text, UserInterface& ui) {
    const int p = cursorPosition();
    deselect();
    setMaskedText(text);
    setCursorPosition(p > 0 ? p - 1 : 0);
    ui.beep();
}

int MaskedEditWidth(const QLineEdit& edit, int characters) {
    const QFontMetrics metrics(edit.font());
    // Frame and text margins of a line edit come on top of the characters.
    return metrics.horizontalAdvance(QString(characters + 1, u'W')) + 12;
}

}  // namespace brevon::ui
