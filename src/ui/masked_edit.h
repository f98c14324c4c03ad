#pragma once
#ifndef BREVON_LAYER_USES_UI
#error "this target's layer may not use ui/ (cmake/BrevonLayers.cmake)"
#endif
// A hex field with a fixed edit mask: literal characters shown but never
// typed, letters turned to upper case, '_' in empty positions. Every position
// takes a letter or a digit; which ones are acceptable is the owner's check,
// run on every textChanged, so a refused character can be undone with a beep
// (Qt's own hex mask would drop it silently).
#include <QLineEdit>
#include <QString>

namespace brevon {
class UserInterface;
}

namespace brevon::ui {

class MaskedEdit : public QLineEdit {
    Q_OBJECT
public:
    // pattern: one character per position, '#' for an input position and any
    // other character for a literal; textKeepsLiterals: whether maskedText()
    // includes the literals.
    MaskedEdit(const QString& pattern, bool textKeepsLiterals, QWidget* parent = nullptr);

    // The field's text: one character per input position (a blank for an
    // empty one), with or without the literals.
    QString maskedText() const;
    // Sets the text; input characters fill the input positions in order and
    // literals in a text that keeps them are skipped.
    void setMaskedText(const QString& text);

    // Undoes a refused change: the caret position p is remembered, the
    // selection cleared, the text set (its change check runs again), the
    // caret put at p - 1 (0 when p was 0) and the beep sounded.
    void restoreRefused(const QString& text, UserInterface& ui);

    const QString& pattern() const { return pattern_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QString pattern_;
    bool keepsLiterals_;
};

// A width that shows the whole mask in the field's font.
int MaskedEditWidth(const QLineEdit& edit, int characters);

}  // namespace brevon::ui
