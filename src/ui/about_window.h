#pragma once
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

    QLabel* Label6;
    QLabel* Label7;
    QPushButton* Button1;
};

}  // namespace brevon::ui
