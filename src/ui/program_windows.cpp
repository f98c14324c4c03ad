#include "ui/program_windows.h"

namespace brevon::ui {

ProgramWindow::ProgramWindow(GuiContext& context, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), context_(context) {
    setObjectName(QStringLiteral("ProgramWindow"));
}

ProgramInfoWindow::ProgramInfoWindow(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMinMaxButtonsHint) {
    setObjectName(QStringLiteral("ProgramInfoWindow"));
}

}  // namespace brevon::ui
