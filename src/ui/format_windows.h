#pragma once
#ifndef BREVON_LAYER_USES_UI
#error "this target's layer may not use ui/ (cmake/BrevonLayers.cmake)"
#endif
// The format dialog with its three hex fields and the notice shown while the
// token works.
#include <QDialog>
#include <cstdint>
#include <string>

#include "programming/format.h"

class QGridLayout;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;

namespace brevon::ui {

struct GuiContext;
class MaskedEdit;

// "Trwa formatowanie Brevonu" / "Proszę czekać...": shown without being modal.
class FormatInfoWindow final : public QDialog, public FormatNotice {
    Q_OBJECT
public:
    explicit FormatInfoWindow(QWidget* parent);

    void show(const std::string& caption) override;
    void hide() override { QDialog::hide(); }

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QLabel* closeRefusedLabel;
};

class FormatWindow final : public QDialog {
    Q_OBJECT
public:
    FormatWindow(GuiContext& context, QWidget* parent);
    // The notice is made after this dialog, in the windows' fixed order.
    void attachNotice(FormatInfoWindow& notice) { notice_ = &notice; }

    // Opening: the ID field shows TargetID, a never-filled mask field " F0".
    void prepareOpening();

    void onIdEdited();
    void onMaskEdited();
    void onPasswordEdited();
    void onFormatClicked();
    void onCloseClicked();

signals:
    // The token answered the request as formatted; targetId as it was sent.
    void formatted(uint32_t targetId);
    // A format was asked for and did not succeed (the message has been shown).
    void formatFailed(uint32_t targetId);

protected:
    // No close box; while formatting nothing closes it.
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    friend struct FormatWindowProbe;  // the tests' view inside (tests/support/format_window_probe.h)
    // The constructor's steps, in order.
    void makeControls();
    QGroupBox* makeNotes();
    QGridLayout* makeFieldGrid();
    void layOut(QGridLayout* fields, QGroupBox* notes);
    void connectControls();

    MaskedEdit* idEdit;
    QRadioButton* maskFfRadio;
    QRadioButton* mask00Radio;
    QRadioButton* customMaskRadio;
    MaskedEdit* maskEdit;
    MaskedEdit* passwordEdit;
    QPushButton* formatButton;
    QPushButton* closeButton;
    GuiContext& context_;
    FormatInfoWindow* notice_ = nullptr;
    uint8_t customMaskByte_ = kInitialCustomMask;  // CustomMaskByte
    std::string acceptedPasswordText_;             // AcceptedFormatPasswordText
    // What the field shows at each opening: the default, then the last
    // password a format was confirmed with.
    std::string workingPasswordText_;
};

}  // namespace brevon::ui
