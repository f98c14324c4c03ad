#pragma once
// The programming dialog and its progress window with the eight step lines.
#include <QDialog>

namespace brevon::ui {

struct GuiContext;

class ProgramWindow final : public QDialog {
    Q_OBJECT
public:
    ProgramWindow(GuiContext& context, QWidget* parent);

private:
    GuiContext& context_;
};

class ProgramInfoWindow final : public QDialog {
    Q_OBJECT
public:
    explicit ProgramInfoWindow(QWidget* parent);
};

}  // namespace brevon::ui
