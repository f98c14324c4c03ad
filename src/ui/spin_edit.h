#pragma once
#ifndef BREVON_LAYER_USES_UI
#error "this target's layer may not use ui/ (cmake/BrevonLayers.cmake)"
#endif
// A number field with up and down buttons whose text the owner filters on
// every change (the password-number field of the encrypted counter read).
// Unlike QSpinBox it has no validator of its own: the owner's filter is the
// only rule for what the text may hold.
#include <QLineEdit>

class QToolButton;

namespace brevon::ui {

class SpinEdit final : public QLineEdit {
    Q_OBJECT
public:
    explicit SpinEdit(QWidget* parent = nullptr);

    int minimum() const { return minimum_; }
    int maximum() const { return maximum_; }
    void setMaximum(int maximum);

    // The text as a number (the minimum for a text that is none).
    int value() const;
    // The number kept within the bounds, written as the text.
    void setValue(int value);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void step(int delta);

    int minimum_ = 0;
    int maximum_ = 0;
    QToolButton* up_;
    QToolButton* down_;
};

}  // namespace brevon::ui
