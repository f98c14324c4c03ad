#include "ui/program_windows.h"

#include "common/messages.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "programming/format.h"
#include "ui/dialog_runner.h"
#include "ui/gui_context.h"
#include "ui/widgets.h"

namespace brevon::ui {
namespace {

// The ID text brings its own leading space.
QString IdLine(uint32_t id) {
    return QStringLiteral("ID odbiorcy Brevonu do zaprogramowania:") + QString::fromStdString(FormatIdText(id));
}

}  // namespace

ProgramInfoWindow::ProgramInfoWindow(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMinMaxButtonsHint) {
    setObjectName(QStringLiteral("ProgramInfoWindow"));
    auto* grid = new QGridLayout(this);
    grid->setHorizontalSpacing(16);
    grid->addWidget(Bold(MakeLabel(QStringLiteral("Label1"), QStringLiteral("Trwa programowanie Brevonu:"), this)), 0,
                    0, 1, 2);
    for (size_t i = 0; i < kProgrammingSteps; ++i) {
        const QString n = QString::number(i + 1);
        stepLabels[i] = MakeLabel(QStringLiteral("LabelT") + n, QString::fromUtf8(kProgrammingStepCaptions[i]), this);
        stepOkLabels[i] = Bold(MakeLabel(QStringLiteral("LabelS") + n, QString::fromUtf8(kProgrammingStepDone), this));
        // A hidden status keeps its place, so the lines do not move as they fill.
        QSizePolicy keep = stepOkLabels[i]->sizePolicy();
        keep.setRetainSizeWhenHidden(true);
        stepOkLabels[i]->setSizePolicy(keep);
        grid->addWidget(stepLabels[i], static_cast<int>(i) + 1, 0);
        grid->addWidget(stepOkLabels[i], static_cast<int>(i) + 1, 1);
    }
    finishLabel = Bold(MakeLabel(QStringLiteral("LabelFinish"), QString::fromUtf8(kProgrammingFinished), this));
    finishLabel->setAlignment(Qt::AlignHCenter);
    QSizePolicy keep = finishLabel->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    finishLabel->setSizePolicy(keep);
    grid->addWidget(finishLabel, kProgrammingSteps + 1, 0, 1, 2);
    closeButton = MakeButton(QStringLiteral("Close"), QStringLiteral("Zamknij"), {}, this);
    // Return closes the window once the run is over (a disabled default does nothing).
    closeButton->setDefault(true);
    grid->addWidget(closeButton, kProgrammingSteps + 2, 0, 1, 2, Qt::AlignHCenter);
    grid->setSizeConstraint(QLayout::SetFixedSize);
    reset();
    connect(closeButton, &QPushButton::clicked, this, [this] { onCloseClicked(); });
}

void ProgramInfoWindow::reset() {
    closeButton->setEnabled(false);
    for (QLabel* s : stepOkLabels) {
        s->hide();
        s->setText(QString::fromUtf8(kProgrammingStepDone));
        s->setStyleSheet(QString());
    }
    finishLabel->hide();
    finishLabel->setText(QString::fromUtf8(kProgrammingFinished));
    finishLabel->setStyleSheet(QString());
}

void ProgramInfoWindow::showStepDone(int step) {
    if (step >= 1 && step <= kProgrammingSteps) stepOkLabels[static_cast<size_t>(step - 1)]->show();
}

void ProgramInfoWindow::showFailed(int stepsDone) {
    const QString red = QStringLiteral("color: #C00000");
    if (stepsDone >= 0 && stepsDone < kProgrammingSteps) {
        QLabel* mark = stepOkLabels[static_cast<size_t>(stepsDone)];
        mark->setText(QString::fromUtf8(MessageText(MessageId::SeriesStepFailed).data()));
        mark->setStyleSheet(red);
        mark->show();
    }
    finishLabel->setText(QString::fromUtf8(MessageText(MessageId::ProgrammingNotCompleted).data()));
    finishLabel->setStyleSheet(red);
    showFinished();
}

void ProgramInfoWindow::showFinished() {
    finishLabel->show();
    closeButton->setEnabled(true);
    closeButton->setFocus(Qt::OtherFocusReason);
    raise();
    activateWindow();
}

void ProgramInfoWindow::onCloseClicked() {
    // Hidden before the signal goes out, so the main dialog comes to the front with this window
    // already gone. Hiding is also what ends the wait in onProgramClicked.
    hide();
    emit closedByUser();
}

void ProgramInfoWindow::closeEvent(QCloseEvent* event) {
    // After a run Alt+F4 does what Close does; during one it does nothing.
    if (closeButton->isEnabled()) {
        event->ignore();
        onCloseClicked();
        return;
    }
    event->ignore();
}

void ProgramInfoWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        if (closeButton->isEnabled()) onCloseClicked();
        return;
    }
    QDialog::keyPressEvent(event);
}

ProgramWindow::ProgramWindow(GuiContext& context, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), context_(context) {
    setObjectName(QStringLiteral("ProgramWindow"));
    idLabel = MakeLabel(QStringLiteral("LabelID"), IdLine(0), this);
    programButton = MakeButton(QStringLiteral("Program"), QStringLiteral("Programuj"), {}, this);
    closeButton = MakeButton(QStringLiteral("Close"), QStringLiteral("Zamknij"), {}, this);

    auto* warning = new QGroupBox(QStringLiteral("Uwaga!"), this);
    warning->setObjectName(QStringLiteral("GroupBox1"));
    auto* warningLayout = new QVBoxLayout(warning);
    auto* label3 = MakeLabel(QStringLiteral("Label3"),
                             QStringLiteral("Możliwe jest zaprogramowanie wyłącznie wcześniej sformatowanego Brevonu! "),
                             warning);
    auto* label1 = MakeLabel(QStringLiteral("Label1"),
                             QStringLiteral("Aby możliwe było zaprogramowanie Brevonu, ID odbiorcy Brevonu wyświetlone "
                                            "powyżej musi się zgadzać z ID odbiorcy zapisanym w Brevonie"),
                             warning);
    label3->setWordWrap(true);
    label1->setWordWrap(true);
    warningLayout->addWidget(label3);
    warningLayout->addWidget(label1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(programButton);
    buttons->addWidget(closeButton);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Bold(MakeLabel(QStringLiteral("Label2"), QStringLiteral("Programowanie Brevonu:"), this)));
    layout->addWidget(idLabel);
    layout->addWidget(warning);
    layout->addLayout(buttons);
    setFixedWidth(440);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    programButton->setDefault(true);

    connect(programButton, &QPushButton::clicked, this, [this] { onProgramClicked(); });
    connect(closeButton, &QPushButton::clicked, this, [this] { onCloseClicked(); });
}

void ProgramWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Every showing starts at the button the dialog is for.
    programButton->setFocus(Qt::OtherFocusReason);
}

// The window is kept by address and not owned here, so it must live as long as runs can be
// started. Call this once: a second call with the same window would connect its signal twice.
void ProgramWindow::attachProgress(ProgramInfoWindow& info) {
    info_ = &info;
    // Its Close brings this dialog back to the front.
    connect(info_, &ProgramInfoWindow::closedByUser, this, [this] {
        raise();
        activateWindow();
    });
}

void ProgramWindow::prepareOpening() { idLabel->setText(IdLine(context_.targetID)); }

void ProgramWindow::onProgramClicked() {
    setEnabled(false);
    // The progress window is this dialog's child: disabling the dialog must not
    // take it along, and it stays above the dialog, reachable while it runs.
    info_->setEnabled(true);
    info_->setWindowTitle(windowTitle());
    info_->reset();
    stepsDone_ = 0;
    // On the screen, drawn, before the token holds the program.
    ShowDrawn(info_);
    info_->raise();
    info_->activateWindow();

    ProgrammingContext ctx{context_.library, context_.random, context_.ui, *this, {}};
    const ProgrammingResult result = ProgramToken(ctx, context_.document.project(), context_.targetID);
    if (result.ok()) {
        emit programmed(context_.targetID);
        // The dialog stays disabled until the user has read the result and closed it.
        context_.dialogs.waitWhileVisible(*info_);
    } else {
        showFailure(result.outcome);
        emit programmingFailed(context_.targetID);
        // The steps stay in sight beside the message until the user closes them.
        if (info_->isVisible()) context_.dialogs.waitWhileVisible(*info_);
    }
    info_->hide();
    setEnabled(true);
    closeButton->setFocus(Qt::OtherFocusReason);
}

void ProgramWindow::onCloseClicked() { done(QDialog::Accepted); }

void ProgramWindow::closeEvent(QCloseEvent* event) {
    // Disabled means onProgramClicked is still on the stack, so the dialog must not go away
    // beneath it.
    if (!isEnabled()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void ProgramWindow::stepSucceeded(int step) {
    stepsDone_ = step;
    info_->showStepDone(step);
}

void ProgramWindow::showFailure(const Outcome& failure) {
    // Before the search found a token there is nothing to show but the message.
    if (stepsDone_ == 0) {
        info_->hide();
        setEnabled(true);
    }
    ShowOutcome(context_.ui, failure, windowTitle().toStdString(), MessageOwner::ProgramInfoWindow);
    // The steps stay in sight under the message; then they show where it stopped.
    if (stepsDone_ != 0) info_->showFailed(stepsDone_);
}

void ProgramWindow::finished() { info_->showFinished(); }

}  // namespace brevon::ui
