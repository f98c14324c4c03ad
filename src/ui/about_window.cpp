/*
 * Builds a fixed-size dialog with a drawn picture on the left and a column of texts, two link-like
 * labels and a close button on the right. A click on a link label runs a callback into the window,
 * which hands the address to the desktop's own browser or mail program.
 */
#include "ui/about_window.h"

#include <QDesktopServices>
#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QUrl>

#include "ui/app_texts.h"
#include "ui/widgets.h"

namespace brevon::ui {
namespace {

// A label that reacts to a click like a link; the handler decides what opens.
class ClickableLabel final : public QLabel {
public:
    ClickableLabel(const QString& text, std::function<void()> onClick, QWidget* parent)
        : QLabel(text, parent), onClick_(std::move(onClick)) {
        setCursor(Qt::PointingHandCursor);
        QPalette p = palette();
        p.setColor(QPalette::WindowText, Qt::blue);
        setPalette(p);
        QFont f = font();
        f.setUnderline(true);
        setFont(f);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        // The release can arrive after the pointer has been dragged off the label, so the position
        // is checked and such a click is dropped. The base handler still runs after the callback,
        // so the callback must not delete this label.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) onClick_();
        QLabel::mouseReleaseEvent(event);
    }

private:
    std::function<void()> onClick_;
};

// The picture on the left: a drawn token, so the program needs no image files.
QPixmap TokenPicture() {
    QPixmap pixmap(72, 120);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(40, 40, 40), 2));
    painter.setBrush(QColor(180, 180, 190));
    // The plug reaches down to y = 30 and the body starts at y = 28; drawing the body second hides
    // the seam.
    painter.drawRect(24, 4, 24, 26);  // the USB plug
    painter.setBrush(QColor(30, 70, 140));
    painter.drawRoundedRect(8, 28, 56, 86, 10, 10);
    painter.setBrush(QColor(230, 180, 40));
    painter.drawEllipse(QPointF(36, 88), 8, 8);
    return pixmap;
}

}  // namespace

// With CustomizeWindowHint the title bar gets only the parts listed here, so there is no minimise
// or maximise button.
AboutWindow::AboutWindow(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("frmAbout"));
    setWindowTitle(QStringLiteral("Informacje o programie"));

    auto* picture = new QLabel(this);
    picture->setPixmap(TokenPicture());
    picture->setAlignment(Qt::AlignTop | Qt::AlignHCenter);

    auto* name = Bold(MakeLabel(QStringLiteral("Label1"), QString::fromUtf8(kMakerName), this));
    // The callbacks capture the window, which is also the labels' parent, so a label cannot
    // outlive what it calls.
    webAddressLabel = new ClickableLabel(QString::fromUtf8(kMakerWeb), [this] { onWebAddressClicked(); }, this);
    webAddressLabel->setObjectName(QStringLiteral("Label6"));
    mailAddressLabel = new ClickableLabel(QString::fromUtf8(kMakerMail), [this] { onMailAddressClicked(); }, this);
    mailAddressLabel->setObjectName(QStringLiteral("Label7"));
    closeButton = MakeButton(QStringLiteral("Button1"), QStringLiteral("Zamknij"), {}, this);
    closeButton->setDefault(true);

    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    text->addWidget(name);
    text->addWidget(MakeLabel(QStringLiteral("Label2"), QString::fromUtf8(kMakerAddress1), this));
    text->addWidget(MakeLabel(QStringLiteral("Label3"), QString::fromUtf8(kMakerAddress2), this));
    text->addWidget(MakeLabel(QStringLiteral("Label4"), QString::fromUtf8(kMakerPhone), this));
    text->addSpacing(6);
    text->addWidget(webAddressLabel);
    text->addWidget(mailAddressLabel);
    text->addSpacing(10);
    text->addWidget(MakeLabel(QStringLiteral("Label5"), QString::fromUtf8(kVersionLine), this));
    text->addStretch(1);
    auto* buttonRow = new QHBoxLayout;
    buttonRow->addStretch(1);
    buttonRow->addWidget(closeButton);
    text->addLayout(buttonRow);

    auto* layout = new QHBoxLayout(this);
    layout->addWidget(picture);
    layout->addSpacing(8);
    // The text column was made without a parent; adding it here gives it to the window's layout,
    // which then deletes it.
    layout->addLayout(text, 1);
    // Keeps the dialog at its size hint, so the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    connect(closeButton, &QPushButton::clicked, this, [this] { onCloseClicked(); });
}

// The label's text is opened as it stands, so kMakerWeb must carry its own scheme; kMakerMail must
// not, as mailto: is put before it.
void AboutWindow::onWebAddressClicked() { QDesktopServices::openUrl(QUrl(QString::fromUtf8(kMakerWeb))); }

void AboutWindow::onMailAddressClicked() {
    QDesktopServices::openUrl(QUrl(QStringLiteral("mailto:") + QString::fromUtf8(kMakerMail)));
}

void AboutWindow::onCloseClicked() { accept(); }

}  // namespace brevon::ui
