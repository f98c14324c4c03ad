#pragma once
#ifndef BREVON_LAYER_USES_UI
#error "this target's layer may not use ui/ (cmake/BrevonLayers.cmake)"
#endif
// Small builders shared by the forms, so every button, label and bit row is
// made the same way and carries its object name for tests.
#include <QPointer>
#include <QString>
#include <array>

#include "ui/bit_labels.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QWidget;

namespace brevon::ui {

QPushButton* MakeButton(const QString& objectName, const QString& text, const QString& hint, QWidget* parent);
QLabel* MakeLabel(const QString& objectName, const QString& text, QWidget* parent);
// The label in a bold face of its own font; returns it for chaining.
QLabel* Bold(QLabel* label);

// A group of eight bit rows (box, bit number, "- name" with its hint). The
// boxes are named prefix + bit ("CheckBoxPC0" + "3") and stored from
// boxes[offset] on.
QGroupBox* MakeBitGroup(const QString& title, const QString& prefix, const BitLabels& labels,
                        std::array<QCheckBox*, 16>& boxes, size_t offset, QWidget* parent);

// The note a wait window shows when it is asked to close while its work runs
// (named "LabelCloseRefused", hidden until then): the refusal is said, not silent.
QLabel* MakeCloseRefusedNote(QWidget* parent);
void ShowCloseRefused(QLabel* note);

// Shows a wait window and returns once it is on the screen and drawn (or a
// short while has passed): the work that follows holds the event loop, and a
// window manager maps a new window only after a round trip or two, so a
// window merely shown would stay an empty frame until the work is done.
void ShowDrawn(QWidget* window);

// The widget that had the keyboard when an operation began (the button
// pressed), given it back when the operation's boxes are gone: a disabled
// window or a message box would otherwise leave it on whatever Qt picks
// next, and the next key would press another button.
class KeyboardKeeper {
public:
    KeyboardKeeper();
    void giveBack() const;

private:
    QPointer<QWidget> widget_;
};

// A compact margin and spacing for the fixed-size forms.
inline constexpr int kTightMargin = 4;
inline constexpr int kTightSpacing = 3;

}  // namespace brevon::ui
