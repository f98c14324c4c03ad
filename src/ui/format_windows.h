#pragma once
// The format dialog and the notice shown while the token works.
#include <QDialog>

namespace brevon::ui {

struct GuiContext;

class FormatWindow final : public QDialog {
    Q_OBJECT
public:
    FormatWindow(GuiContext& context, QWidget* parent);

private:
    GuiContext& context_;
};

class FormatInfoWindow final : public QDialog {
    Q_OBJECT
public:
    explicit FormatInfoWindow(QWidget* parent);
};

}  // namespace brevon::ui
