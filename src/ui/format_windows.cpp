#include "ui/format_windows.h"

namespace brevon::ui {

FormatWindow::FormatWindow(GuiContext& context, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), context_(context) {
    setObjectName(QStringLiteral("FormatWindow"));
}

FormatInfoWindow::FormatInfoWindow(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMinMaxButtonsHint) {
    setObjectName(QStringLiteral("FormatInfoWindow"));
}

}  // namespace brevon::ui
