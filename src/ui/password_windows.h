#pragma once
#ifndef BREVON_LAYER_USES_UI
#error "this target's layer may not use ui/ (cmake/BrevonLayers.cmake)"
#endif
// The two password dialogs of saving and loading a project file.
#include <QDialog>

class QLineEdit;
class QPushButton;

namespace brevon {
class UserInterface;
}

namespace brevon::ui {

// Outcomes of the password dialogs' buttons. Closing by the window system or
// Escape gives QDialog::Rejected and counts as cancel: only the button
// confirms, so a save never skips the comparison of the two passwords.
inline constexpr int kPasswordCancelled = 1;
inline constexpr int kPasswordConfirmed = 2;

// "Zapisywanie projektu:": the password twice; the texts stay between showings.
class SavePassWindow final : public QDialog {
    Q_OBJECT
public:
    SavePassWindow(UserInterface& ui, QWidget* parent);

    void onSaveClicked();
    void onCancelClicked();

    // The password typed (twice, the same) when the dialog was confirmed.
    QString password() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    UserInterface& ui_;
    QLineEdit* passwordEdit;
    QLineEdit* repeatPasswordEdit;
    QPushButton* confirmButton;
    QPushButton* cancelButton;
};

// "Wczytywanie projektu:": the password once; cleared before every showing.
class OpenPassWindow final : public QDialog {
    Q_OBJECT
public:
    explicit OpenPassWindow(QWidget* parent);

    void onSaveClicked();
    void onCancelClicked();

    QString password() const;
    // The password does not stay in the dialog once it has been used.
    void clearPassword();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QLineEdit* passwordEdit;
    QPushButton* confirmButton;
    QPushButton* cancelButton;
};

}  // namespace brevon::ui
