#include "ui/format_windows.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "token/settings.h"
#include "ui/gui_context.h"
#include "ui/masked_edit.h"
#include "ui/secure_text.h"
#include "ui/widgets.h"

namespace brevon::ui {
namespace {

QLabel* Wrapped(QLabel* label) {
    label->setWordWrap(true);
    return label;
}

}  // namespace

FormatInfoWindow::FormatInfoWindow(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMinMaxButtonsHint) {
    setObjectName(QStringLiteral("FormatInfoWindow"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 16, 24, 16);
    layout->addWidget(Bold(MakeLabel(QStringLiteral("Label1"), QStringLiteral("Trwa formatowanie Brevonu"), this)),
                      0, Qt::AlignHCenter);
    layout->addWidget(MakeLabel(QStringLiteral("Label2"), QStringLiteral("Proszę czekać..."), this), 0,
                      Qt::AlignHCenter);
    LabelCloseRefused = MakeCloseRefusedNote(this);
    layout->addWidget(LabelCloseRefused);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void FormatInfoWindow::show(const std::string& caption) {
    setWindowTitle(QString::fromStdString(caption));
    LabelCloseRefused->hide();
    QDialog::show();
    // Painted once before the token blocks the program.
    QCoreApplication::processEvents();
}

void FormatInfoWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    ShowCloseRefused(LabelCloseRefused);
}

void FormatInfoWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) return;
    QDialog::keyPressEvent(event);
}

FormatWindow::FormatWindow(GuiContext& context, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      context_(context),
      acceptedPasswordText_(FormatPasswordText(Settings().defaultFormatPassword)) {
    setObjectName(QStringLiteral("FormatWindow"));
    makeControls();
    QGroupBox* notes = makeNotes();
    QGridLayout* fields = makeFieldGrid();
    layOut(fields, notes);
    connectControls();
}

void FormatWindow::makeControls() {
    EditID = new MaskedEdit(QStringLiteral(" ##.##.##.##"), true, this);
    EditID->setObjectName(QStringLiteral("EditID"));
    EditID->setFixedWidth(MaskedEditWidth(*EditID, 12));
    RadioButtonMaskFF = new QRadioButton(QStringLiteral("Dopasuj ID odbiorcy dokładnie"), this);
    RadioButtonMaskFF->setObjectName(QStringLiteral("RadioButtonMaskFF"));
    RadioButtonMaskFF->setChecked(true);
    RadioButtonMask00 = new QRadioButton(QStringLiteral("Ignoruj najmłodszy bajt ID odbiorcy"), this);
    RadioButtonMask00->setObjectName(QStringLiteral("RadioButtonMask00"));
    RadioButtonMask = new QRadioButton(QStringLiteral("Użyj maski:"), this);
    RadioButtonMask->setObjectName(QStringLiteral("RadioButtonMask"));
    EditMask = new MaskedEdit(QStringLiteral(" ##"), true, this);
    EditMask->setObjectName(QStringLiteral("EditMask"));
    EditMask->setFixedWidth(MaskedEditWidth(*EditMask, 3));
    EditPass = new MaskedEdit(QStringLiteral(" ##.##.##.##.##"), true, this);
    EditPass->setObjectName(QStringLiteral("EditPass"));
    EditPass->setFixedWidth(MaskedEditWidth(*EditPass, 15));
    EditPass->setMaskedText(QString::fromStdString(acceptedPasswordText_));
    Format = MakeButton(QStringLiteral("Format"), QStringLiteral("Formatuj"), {}, this);
    Close = MakeButton(QStringLiteral("Close"), QStringLiteral("Zamknij"), {}, this);
    // Return in a field formats (after the question), as the dialog is for.
    Format->setDefault(true);
}

// The steps for changing the lowest ID byte, under "Uwaga!".
QGroupBox* FormatWindow::makeNotes() {
    auto* notes = new QGroupBox(QStringLiteral("Uwaga!"), this);
    notes->setObjectName(QStringLiteral("GroupBox1"));
    auto* noteGrid = new QGridLayout(notes);
    noteGrid->setVerticalSpacing(2);
    noteGrid->addWidget(Wrapped(MakeLabel(QStringLiteral("Label3"),
                                          QStringLiteral("Aby zmienić najmłodszy bajt ID odbiorcy Tokenu należy:"), notes)),
                        0, 0, 1, 2);
    const struct {
        const char* numberName;
        const char* number;
        const char* textName;
        const char* text;
    } steps[] = {
        {"Label6", "1.", "Label5",
         "Podłączyć do komputera wyłącznie ten Token którego najmlodszy bajt ID odbiorcy ma zostać zmieniony."},
        {"Label8", "2.", "Label7",
         "Wypełnić pole \"ID odbiorcy Tokenu do sformatowania\" wpisując jako najmlodszy bajt wartość na którą ma "
         "zostać zmieniony najmlodszy bajt ID Tokenu"},
        {"Label9", "3.", "Label10", "Zaznaczyć \"Ignoruj najmłodszy bajt ID odbiorcy\""},
        {"Label11", "4.", "Label12", "Sformatować Token"},
    };
    int row = 1;
    for (const auto& s : steps) {
        noteGrid->addWidget(MakeLabel(QString::fromUtf8(s.numberName), QString::fromUtf8(s.number), notes), row, 0,
                            Qt::AlignTop);
        noteGrid->addWidget(Wrapped(MakeLabel(QString::fromUtf8(s.textName), QString::fromUtf8(s.text), notes)), row,
                            1);
        ++row;
    }
    noteGrid->setColumnStretch(1, 1);
    return notes;
}

QGridLayout* FormatWindow::makeFieldGrid() {
    auto* fields = new QGridLayout;
    fields->addWidget(MakeLabel(QStringLiteral("Label2"), QStringLiteral("ID odbiorcy Brevonu do sformatowania:"), this),
                      0, 0);
    fields->addWidget(EditID, 0, 1, Qt::AlignLeft);
    fields->addWidget(RadioButtonMaskFF, 1, 0, 1, 2);
    fields->addWidget(RadioButtonMask00, 2, 0, 1, 2);
    auto* maskRow = new QHBoxLayout;
    maskRow->addWidget(RadioButtonMask);
    maskRow->addWidget(EditMask);
    maskRow->addStretch(1);
    fields->addLayout(maskRow, 3, 0, 1, 2);
    fields->addWidget(MakeLabel(QStringLiteral("Label4"), QStringLiteral("Hasło formatowania Brevonu:"), this), 4, 0);
    fields->addWidget(EditPass, 4, 1, Qt::AlignLeft);
    fields->setColumnStretch(1, 1);
    return fields;
}

void FormatWindow::layOut(QGridLayout* fields, QGroupBox* notes) {
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(Format);
    buttons->addWidget(Close);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Bold(MakeLabel(QStringLiteral("Label1"), QStringLiteral("Formatowanie Brevonu:"), this)));
    layout->addLayout(fields);
    layout->addWidget(notes);
    layout->addLayout(buttons);
    setFixedWidth(460);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void FormatWindow::connectControls() {
    connect(EditID, &QLineEdit::textChanged, this, [this] { onIdEdited(); });
    connect(EditMask, &QLineEdit::textChanged, this, [this] { onMaskEdited(); });
    connect(EditPass, &QLineEdit::textChanged, this, [this] { onPasswordEdited(); });
    connect(Format, &QPushButton::clicked, this, [this] { onFormatClicked(); });
    connect(Close, &QPushButton::clicked, this, [this] { onCloseClicked(); });
}

void FormatWindow::prepareOpening() {
    // Every opening shows TargetID, so the field and TargetID always agree.
    EditID->setMaskedText(QString::fromStdString(FormatIdText(context_.targetID)));
    if (EditMask->maskedText().size() < 2 || EditMask->maskedText()[1] < u'0')
        EditMask->setMaskedText(QString::fromStdString(FormatMaskText(kInitialCustomMask)));
}

void FormatWindow::onIdEdited() {
    if (const auto id = ParseIdText(EditID->maskedText().toStdString())) {
        context_.targetID = *id;
        return;
    }
    EditID->restoreRefused(QString::fromStdString(FormatIdText(context_.targetID)), context_.ui);
}

void FormatWindow::onMaskEdited() {
    if (const auto mask = ParseMaskText(EditMask->maskedText().toStdString())) {
        customMaskByte_ = *mask;
        return;
    }
    EditMask->restoreRefused(QString::fromStdString(FormatMaskText(customMaskByte_)), context_.ui);
}

void FormatWindow::onPasswordEdited() {
    const std::string text = EditPass->maskedText().toStdString();
    if (IsValidHexFieldText(text, kPasswordTextLength)) {
        acceptedPasswordText_ = text;
        return;
    }
    EditPass->restoreRefused(QString::fromStdString(acceptedPasswordText_), context_.ui);
}

void FormatWindow::onFormatClicked() {
    const std::string caption = windowTitle().toStdString();
    if (!AskFormatQuestion(context_.ui, caption)) {
        emit formatFailed(context_.targetID);
        return;
    }

    FormatRequest request;
    request.targetId = context_.targetID;
    request.mask = RadioButtonMaskFF->isChecked()   ? kMaskExact
                   : RadioButtonMask00->isChecked() ? kMaskIgnoreLow
                                                    : customMaskByte_;
    // The field always holds ten digits: every other text was refused.
    if (const auto password = ParsePasswordText(SecureUtf8(EditPass->maskedText())))
        request.password = *password;
    else if (const auto accepted = ParsePasswordText(acceptedPasswordText_))
        request.password = *accepted;
    request.caption = caption;
    request.random = &context_.random;  // for the session that confirms the format

    // A click queued while the notice is painted must not start a second format.
    setEnabled(false);
    // The notice is this dialog's child window; it shows enabled.
    notice_->setEnabled(true);
    const FormatOutcome outcome = FormatToken(context_.library, context_.ui, *notice_, request);
    setEnabled(true);
    if (outcome == FormatOutcome::Formatted)
        emit formatted(request.targetId);
    else
        emit formatFailed(request.targetId);
}

void FormatWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Every showing starts in the ID field, ready to be typed over.
    EditID->setFocus(Qt::OtherFocusReason);
    EditID->selectAll();
}

void FormatWindow::onCloseClicked() { done(QDialog::Accepted); }

void FormatWindow::closeEvent(QCloseEvent* event) {
    if (!isEnabled()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

}  // namespace brevon::ui
