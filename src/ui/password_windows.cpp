#include "ui/password_windows.h"

#include <QFontDatabase>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "common/user_interface.h"
#include "ui/widgets.h"

namespace brevon::ui {
namespace {

constexpr Qt::WindowFlags kDialogFlags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;

QLineEdit* MakePasswordEdit(const QString& name, QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(name);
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

QLabel* Heading(const QString& text, QWidget* parent) {
    return Bold(MakeLabel(QStringLiteral("Label2"), text, parent));
}

}  // namespace

SavePassWindow::SavePassWindow(UserInterface& ui, QWidget* parent) : QDialog(parent, kDialogFlags), ui_(ui) {
    setObjectName(QStringLiteral("SavePassWindow"));
    passwordEdit = MakePasswordEdit(QStringLiteral("EditPass1"), this);
    repeatPasswordEdit = MakePasswordEdit(QStringLiteral("EditPass2"), this);
    confirmButton = MakeButton(QStringLiteral("ButtonSave"), QStringLiteral("Zapisz"), {}, this);
    cancelButton = MakeButton(QStringLiteral("ButtonCancel"), QStringLiteral("Anuluj"), {}, this);

    auto* grid = new QGridLayout(this);
    grid->addWidget(Heading(QStringLiteral("Zapisywanie projektu:"), this), 0, 0, 1, 2);
    grid->addWidget(MakeLabel(QStringLiteral("Label1"), QStringLiteral("Podaj hasło dostępu do pliku projektu:"), this),
                    1, 0);
    grid->addWidget(passwordEdit, 1, 1);
    grid->addWidget(MakeLabel(QStringLiteral("Label3"), QStringLiteral("Powtórz hasło dostępu do pliku projektu:"), this),
                    2, 0);
    grid->addWidget(repeatPasswordEdit, 2, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(confirmButton);
    buttons->addWidget(cancelButton);
    grid->addLayout(buttons, 3, 0, 1, 2);
    grid->setSizeConstraint(QLayout::SetFixedSize);

    confirmButton->setDefault(true);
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

void SavePassWindow::onCancelClicked() { done(kPasswordCancelled); }

OpenPassWindow::OpenPassWindow(QWidget* parent) : QDialog(parent, kDialogFlags) {
    setObjectName(QStringLiteral("OpenPassWindow"));
    passwordEdit = MakePasswordEdit(QStringLiteral("EditPass1"), this);
    confirmButton = MakeButton(QStringLiteral("ButtonSave"), QStringLiteral("Wczytaj"), {}, this);
    cancelButton = MakeButton(QStringLiteral("ButtonCancel"), QStringLiteral("Anuluj"), {}, this);

    auto* grid = new QGridLayout(this);
    grid->addWidget(Heading(QStringLiteral("Wczytywanie projektu:"), this), 0, 0, 1, 2);
    grid->addWidget(MakeLabel(QStringLiteral("Label1"), QStringLiteral("Podaj hasło dostępu do pliku projektu:"), this),
                    1, 0);
    grid->addWidget(passwordEdit, 1, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(confirmButton);
    buttons->addWidget(cancelButton);
    grid->addLayout(buttons, 2, 0, 1, 2);
    grid->setSizeConstraint(QLayout::SetFixedSize);

    confirmButton->setDefault(true);
    connect(confirmButton, &QPushButton::clicked, this, [this] { onSaveClicked(); });
    connect(cancelButton, &QPushButton::clicked, this, [this] { onCancelClicked(); });
}

void OpenPassWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    FocusFirstField(*passwordEdit);
}

void OpenPassWindow::onSaveClicked() { done(kPasswordConfirmed); }

void OpenPassWindow::onCancelClicked() { done(kPasswordCancelled); }

QString SavePassWindow::password() const { return passwordEdit->text(); }

QString OpenPassWindow::password() const { return passwordEdit->text(); }

void OpenPassWindow::clearPassword() { passwordEdit->clear(); }

}  // namespace brevon::ui
