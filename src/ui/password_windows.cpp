#include "ui/password_windows.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <initializer_list>
#include <utility>

#include "common/user_interface.h"
#include "ui/widgets.h"

namespace brevon::ui {
namespace {

// CustomizeWindowHint turns off the default title bar controls and WindowTitleHint brings back
// just the title, which leaves the dialog's own buttons as the visible way out.
constexpr Qt::WindowFlags kDialogFlags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;

QLineEdit* MakePasswordEdit(const QString& name, QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(name);
    // Only the display is masked: text() still returns the typed characters, which the comparison
    // and password() depend on.
    edit->setEchoMode(QLineEdit::Password);
    // The fields have always masked with "*".
    edit->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    edit->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    edit->setMinimumWidth(260);
    return edit;
}

// Every showing starts in the first password field; a kept text is selected,
// so typing replaces it.
void FocusFirstField(QLineEdit& edit) {
    edit.setFocus(Qt::OtherFocusReason);
    edit.selectAll();
}

// Bold first row of both dialogs, spanning the label and field columns.
QLabel* Heading(const QString& text, QWidget* parent) {
    return Bold(MakeLabel(QStringLiteral("Label2"), text, parent));
}

struct DialogButtons {
    QPushButton* confirm;
    QPushButton* cancel;
};

// What both password dialogs share: the heading, a row per field (its label
// and the field), the confirm and cancel buttons at the right, a fixed size,
// confirm as the default button.
DialogButtons LayOutPasswordDialog(QDialog& dialog, const QString& heading,
                                   std::initializer_list<std::pair<QLabel*, QLineEdit*>> rows,
                                   const QString& confirmCaption) {
    auto* confirm = MakeButton(QStringLiteral("ButtonSave"), confirmCaption, {}, &dialog);
    auto* cancel = MakeButton(QStringLiteral("ButtonCancel"), QStringLiteral("Anuluj"), {}, &dialog);
    auto* grid = new QGridLayout(&dialog);
    grid->addWidget(Heading(heading, &dialog), 0, 0, 1, 2);
    int row = 1;
    for (const auto& [label, edit] : rows) {
        grid->addWidget(label, row, 0);
        grid->addWidget(edit, row, 1);
        ++row;
    }
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(confirm);
    buttons->addWidget(cancel);
    grid->addLayout(buttons, row, 0, 1, 2);
    grid->setSizeConstraint(QLayout::SetFixedSize);
    confirm->setDefault(true);
    return {confirm, cancel};
}

}  // namespace

SavePassWindow::SavePassWindow(UserInterface& ui, QWidget* parent) : QDialog(parent, kDialogFlags), ui_(ui) {
    setObjectName(QStringLiteral("SavePassWindow"));
    passwordEdit = MakePasswordEdit(QStringLiteral("EditPass1"), this);
    repeatPasswordEdit = MakePasswordEdit(QStringLiteral("EditPass2"), this);
    const auto [confirm, cancel] = LayOutPasswordDialog(
        *this, QStringLiteral("Zapisywanie projektu:"),
        {{MakeLabel(QStringLiteral("Label1"), QStringLiteral("Podaj hasło dostępu do pliku projektu:"), this),
          passwordEdit},
         {MakeLabel(QStringLiteral("Label3"), QStringLiteral("Powtórz hasło dostępu do pliku projektu:"), this),
          repeatPasswordEdit}},
        QStringLiteral("Zapisz"));
    confirmButton = confirm;
    cancelButton = cancel;
    connect(confirmButton, &QPushButton::clicked, this, [this] { onSaveClicked(); });
    connect(cancelButton, &QPushButton::clicked, this, [this] { onCancelClicked(); });
}

void SavePassWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    FocusFirstField(*passwordEdit);
}

void SavePassWindow::onSaveClicked() {
    if (passwordEdit->text() == repeatPasswordEdit->text()) {
        done(kPasswordConfirmed);
        return;
    }
    ui_.showMessage(Message{FormatMessage(MessageId::PasswordsDiffer), windowTitle().toStdString(), MessageIcon::Warning,
                            MessageOwner::SavePassWindow});
}

// The cancel code is 1, equal to QDialog::Accepted, so callers must test for kPasswordConfirmed
// and treat every other result as cancel.
void SavePassWindow::onCancelClicked() { done(kPasswordCancelled); }

OpenPassWindow::OpenPassWindow(QWidget* parent) : QDialog(parent, kDialogFlags) {
    setObjectName(QStringLiteral("OpenPassWindow"));
    passwordEdit = MakePasswordEdit(QStringLiteral("EditPass1"), this);
    const auto [confirm, cancel] = LayOutPasswordDialog(
        *this, QStringLiteral("Wczytywanie projektu:"),
        {{MakeLabel(QStringLiteral("Label1"), QStringLiteral("Podaj hasło dostępu do pliku projektu:"), this),
          passwordEdit}},
        QStringLiteral("Wczytaj"));
    confirmButton = confirm;
    cancelButton = cancel;
    connect(confirmButton, &QPushButton::clicked, this, [this] { onSaveClicked(); });
    connect(cancelButton, &QPushButton::clicked, this, [this] { onCancelClicked(); });
}

void OpenPassWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    FocusFirstField(*passwordEdit);
}

// With a single entry there is nothing to compare: any text closes the dialog as confirmed, an
// empty one included.
void OpenPassWindow::onSaveClicked() { done(kPasswordConfirmed); }

void OpenPassWindow::onCancelClicked() { done(kPasswordCancelled); }

QString SavePassWindow::password() const { return passwordEdit->text(); }

QString OpenPassWindow::password() const { return passwordEdit->text(); }

void OpenPassWindow::clearPassword() { passwordEdit->clear(); }

}  // namespace brevon::ui
