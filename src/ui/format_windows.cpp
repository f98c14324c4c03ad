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

#include "frame/settings.h"
#include "ui/gui_context.h"
#include "ui/masked_edit.h"
#include "ui/secure_text.h"
#include "ui/widgets.h"

namespace brevon::ui {
namespace {

// Hands back the label it was given, so the call can be nested inside addWidget.
QLabel* Wrapped(QLabel* label) {
    label->setWordWrap(true);
    return label;
}

}  // namespace

FormatInfoWindow::FormatInfoWindow(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMinMaxButtonsHint) {
    setObjectName(QStringLiteral("FormatInfoWindow"));
    // It has nothing to type into: the keyboard stays with the window whose
    // work it shows (a window manager would otherwise hand it over, and after
    // the hide nothing would hold it).
    setWindowFlag(Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_ShowWithoutActivating);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 16, 24, 16);
    layout->addWidget(Bold(MakeLabel(QStringLiteral("Label1"), QStringLiteral("Trwa formatowanie Brevonu"), this)),
                      0, Qt::AlignHCenter);
    layout->addWidget(MakeLabel(QStringLiteral("Label2"), QStringLiteral("Proszę czekać..."), this), 0,
                      Qt::AlignHCenter);
    closeRefusedLabel = MakeCloseRefusedNote(this);
    layout->addWidget(closeRefusedLabel);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void FormatInfoWindow::show(const std::string& caption) {
    setWindowTitle(QString::fromStdString(caption));
    closeRefusedLabel->hide();
    // Drawn before the token blocks the program.
    ShowDrawn(this);
}

void FormatInfoWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    ShowCloseRefused(closeRefusedLabel);
}

// QDialog answers Escape with reject(), which would hide the notice without passing through
// hide(), so the key is dropped here.
void FormatInfoWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) return;
    QDialog::keyPressEvent(event);
}

FormatWindow::FormatWindow(GuiContext& context, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      context_(context),
      acceptedPasswordText_(FormatPasswordText(Settings().defaultFormatPassword)),
      workingPasswordText_(acceptedPasswordText_) {
    setObjectName(QStringLiteral("FormatWindow"));
    makeControls();
    QGroupBox* notes = makeNotes();
    QGridLayout* fields = makeFieldGrid();
    layOut(fields, notes);
    connectControls();
}

void FormatWindow::makeControls() {
    idEdit = new MaskedEdit(QStringLiteral(" ##.##.##.##"), true, this);
    idEdit->setObjectName(QStringLiteral("EditID"));
    idEdit->setFixedWidth(MaskedEditWidth(*idEdit, 12));
    maskFfRadio = new QRadioButton(QStringLiteral("Dopasuj ID odbiorcy dokładnie"), this);
    maskFfRadio->setObjectName(QStringLiteral("RadioButtonMaskFF"));
    maskFfRadio->setChecked(true);
    mask00Radio = new QRadioButton(QStringLiteral("Ignoruj najmłodszy bajt ID odbiorcy"), this);
    mask00Radio->setObjectName(QStringLiteral("RadioButtonMask00"));
    customMaskRadio = new QRadioButton(QStringLiteral("Użyj maski:"), this);
    customMaskRadio->setObjectName(QStringLiteral("RadioButtonMask"));
    maskEdit = new MaskedEdit(QStringLiteral(" ##"), true, this);
    maskEdit->setObjectName(QStringLiteral("EditMask"));
    maskEdit->setFixedWidth(MaskedEditWidth(*maskEdit, 3));
    passwordEdit = new MaskedEdit(QStringLiteral(" ##.##.##.##.##"), true, this);
    passwordEdit->setObjectName(QStringLiteral("EditPass"));
    passwordEdit->setFixedWidth(MaskedEditWidth(*passwordEdit, 15));
    passwordEdit->setMaskedText(QString::fromStdString(acceptedPasswordText_));
    formatButton = MakeButton(QStringLiteral("Format"), QStringLiteral("Formatuj"), {}, this);
    closeButton = MakeButton(QStringLiteral("Close"), QStringLiteral("Zamknij"), {}, this);
    // Return in a field formats (after the question), as the dialog is for.
    formatButton->setDefault(true);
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
    fields->addWidget(idEdit, 0, 1, Qt::AlignLeft);
    fields->addWidget(maskFfRadio, 1, 0, 1, 2);
    fields->addWidget(mask00Radio, 2, 0, 1, 2);
    auto* maskRow = new QHBoxLayout;
    maskRow->addWidget(customMaskRadio);
    maskRow->addWidget(maskEdit);
    maskRow->addStretch(1);
    fields->addLayout(maskRow, 3, 0, 1, 2);
    fields->addWidget(MakeLabel(QStringLiteral("Label4"), QStringLiteral("Hasło formatowania Brevonu:"), this), 4, 0);
    fields->addWidget(passwordEdit, 4, 1, Qt::AlignLeft);
    fields->setColumnStretch(1, 1);
    return fields;
}

void FormatWindow::layOut(QGridLayout* fields, QGroupBox* notes) {
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(formatButton);
    buttons->addWidget(closeButton);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Bold(MakeLabel(QStringLiteral("Label1"), QStringLiteral("Formatowanie Brevonu:"), this)));
    layout->addLayout(fields);
    layout->addWidget(notes);
    layout->addLayout(buttons);
    setFixedWidth(460);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void FormatWindow::connectControls() {
    connect(idEdit, &QLineEdit::textChanged, this, [this] { onIdEdited(); });
    connect(maskEdit, &QLineEdit::textChanged, this, [this] { onMaskEdited(); });
    connect(passwordEdit, &QLineEdit::textChanged, this, [this] { onPasswordEdited(); });
    connect(formatButton, &QPushButton::clicked, this, [this] { onFormatClicked(); });
    connect(closeButton, &QPushButton::clicked, this, [this] { onCloseClicked(); });
}

void FormatWindow::prepareOpening() {
    // Every opening shows TargetID, so the field and TargetID always agree.
    idEdit->setMaskedText(QString::fromStdString(FormatIdText(context_.targetID)));
    // A password typed wrong is not offered again: the default, or the last
    // one a token took.
    acceptedPasswordText_ = workingPasswordText_;
    passwordEdit->setMaskedText(QString::fromStdString(workingPasswordText_));
    if (maskEdit->maskedText().size() < 2 || maskEdit->maskedText()[1] < u'0')
        maskEdit->setMaskedText(QString::fromStdString(FormatMaskText(kInitialCustomMask)));
}

void FormatWindow::onIdEdited() {
    if (const auto id = ParseIdText(idEdit->maskedText().toStdString())) {
        context_.targetID = *id;
        return;
    }
    idEdit->restoreRefused(QString::fromStdString(FormatIdText(context_.targetID)), context_.ui);
}

void FormatWindow::onMaskEdited() {
    if (const auto mask = ParseMaskText(maskEdit->maskedText().toStdString())) {
        customMaskByte_ = *mask;
        return;
    }
    maskEdit->restoreRefused(QString::fromStdString(FormatMaskText(customMaskByte_)), context_.ui);
}

void FormatWindow::onPasswordEdited() {
    const std::string text = passwordEdit->maskedText().toStdString();
    if (IsValidHexFieldText(text, kPasswordTextLength)) {
        acceptedPasswordText_ = text;
        return;
    }
    passwordEdit->restoreRefused(QString::fromStdString(acceptedPasswordText_), context_.ui);
}

void FormatWindow::onFormatClicked() {
    const std::string caption = windowTitle().toStdString();
    if (!AskFormatQuestion(context_.ui, caption)) {
        emit formatFailed(context_.targetID);
        return;
    }

    FormatRequest request;
    request.targetId = context_.targetID;
    request.mask = maskFfRadio->isChecked()   ? kMaskExact
                   : mask00Radio->isChecked() ? kMaskIgnoreLow
                                              : customMaskByte_;
    // The field always holds ten digits: every other text was refused.
    if (const auto password = ParsePasswordText(SecureUtf8(passwordEdit->maskedText())))
        request.password = *password;
    else if (const auto accepted = ParsePasswordText(acceptedPasswordText_))
        request.password = *accepted;
    request.caption = caption;
    request.random = &context_.random;  // for the session that confirms the format

    // A click queued while the notice is painted must not start a second format.
    setEnabled(false);
    // The notice is this dialog's child window; it shows enabled.
    notice_->setEnabled(true);
    const FormatResult result = FormatToken(context_.library, context_.ui, *notice_, request);
    // Its one message, while the dialog still refuses a second click.
    ShowOutcome(context_.ui, result.outcome, caption, MessageOwner::FormatWindow);
    setEnabled(true);
    if (result.ok()) {
        workingPasswordText_ = FormatPasswordText(request.password);
        emit formatted(request.targetId);
    } else
        emit formatFailed(request.targetId);
}

void FormatWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Every showing starts in the ID field, ready to be typed over.
    idEdit->setFocus(Qt::OtherFocusReason);
    idEdit->selectAll();
}

// Accepted only ends the dialog and does not mean a token was formatted; that is told by the two
// signals.
void FormatWindow::onCloseClicked() { done(QDialog::Accepted); }

// The dialog is disabled just while onFormatClicked waits for FormatToken, so the enabled state
// doubles as the "format running" flag.
void FormatWindow::closeEvent(QCloseEvent* event) {
    if (!isEnabled()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

}  // namespace brevon::ui
