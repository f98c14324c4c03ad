#pragma once
#ifndef BREVON_LAYER_USES_UI
#error "this target's layer may not use ui/ (cmake/BrevonLayers.cmake)"
#endif
// The About box: the maker's name, address and links, and the version line.
#include <QDialog>

class QLabel;
class QPushButton;

namespace brevon::ui {

class AboutWindow final : public QDialog {
    Q_OBJECT
public:
    explicit AboutWindow(QWidget* parent);

    void onWebAddressClicked();
    void onMailAddressClicked();
    void onCloseClicked();

private:
    QLabel* webAddressLabel;   // the web address
    QLabel* mailAddressLabel;  // the mail address
    QPushButton* closeButton;
};

}  // namespace brevon::ui
