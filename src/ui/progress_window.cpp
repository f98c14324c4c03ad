#include "ui/progress_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "ui/widgets.h"

namespace brevon::ui {
namespace {

// The bar counts rows; QProgressBar takes an int.
int BarValue(uint32_t v) { return v > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(v); }

}  // namespace

ProgressWindow::ProgressWindow(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMinMaxButtonsHint),
      home_(parent) {
    setObjectName(QStringLiteral("ProgressWindow"));
    // It has nothing to type into: the keyboard stays with the window whose
    // work it shows (a window manager would otherwise hand it over, and after
    // the hide nothing would hold it).
    setWindowFlag(Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_ShowWithoutActivating);
    progressBar = new QProgressBar(this);
    progressBar->setObjectName(QStringLiteral("ProgressBar"));
    progressBar->setTextVisible(false);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(MakeLabel(QStringLiteral("Label1"), QStringLiteral("Proszę czekać..."), this));
    layout->addWidget(progressBar);
    closeRefusedLabel = MakeCloseRefusedNote(this);
    layout->addWidget(closeRefusedLabel);
    progressBar->setMinimumWidth(280);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void ProgressWindow::begin(uint32_t maximum) {
    // Shown while a modal dialog runs, the window belongs to that dialog:
    // otherwise the dialog blocks it and, under a window manager, covers it.
    QWidget* modal = QApplication::activeModalWidget();
    QWidget* host = modal && modal != this ? modal : home_.data();
    if (host && parentWidget() != host) setParent(host, windowFlags());
    progressBar->setRange(0, BarValue(maximum));
    progressBar->setValue(0);
    closeRefusedLabel->hide();
    // Drawn whole before the first row is asked of the token.
    ShowDrawn(this);
}

void ProgressWindow::setPosition(uint32_t position) { progressBar->setValue(BarValue(position)); }

void ProgressWindow::end() { hide(); }

void ProgressWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    ShowCloseRefused(closeRefusedLabel);
}

void ProgressWindow::keyPressEvent(QKeyEvent* event) {
    // Escape would reject the dialog and hide it in the middle of the run.
    if (event->key() == Qt::Key_Escape) return;
    QDialog::keyPressEvent(event);
}

}  // namespace brevon::ui
