#pragma once
#ifndef BREVON_LAYER_USES_UI
#error "this target's layer may not use ui/ (cmake/BrevonLayers.cmake)"
#endif
// The New project dialog: the recipient ID and the choice between the default
// properties and those read from the token.
#include <QDialog>
#include <cstdint>

class QPushButton;

namespace brevon {
class UserInterface;
}

namespace brevon::ui {

class MaskedEdit;

class NewWindow final : public QDialog {
    Q_OBJECT
public:
    // Outcomes of the three buttons; closing by the window system or Escape
    // gives QDialog::Rejected, which counts as cancel like outcomeCancel.
    static constexpr int outcomeCancel = 1;
    static constexpr int outcomeRead = 2;
    static constexpr int outcomeDefault = 3;

    NewWindow(uint32_t& targetID, UserInterface& ui, QWidget* parent);

    // Before every showing: the field shows TargetID, so the two always agree.
    void fillFromTarget();
    // Validates the field and takes a complete ID over into TargetID.
    void onIdEdited();

protected:
    void showEvent(QShowEvent* event) override;

private:
    MaskedEdit* idEdit;
    QPushButton* defaultButton;
    QPushButton* readButton;
    QPushButton* cancelButton;
    uint32_t& targetID_;  // TargetID, shared with the Format and Program dialogs
    UserInterface& ui_;
};

}  // namespace brevon::ui
