#include "ui/new_window.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

#include "programming/format.h"
#include "project/project.h"
#include "ui/masked_edit.h"
#include "ui/widgets.h"

namespace brevon::ui {

NewWindow::NewWindow(uint32_t& targetID, UserInterface& ui, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), targetID_(targetID), ui_(ui) {
    setObjectName(QStringLiteral("NewWindow"));
    idEdit = new MaskedEdit(QStringLiteral(" ##.##.##.##"), true, this);
    idEdit->setObjectName(QStringLiteral("EditID"));
    idEdit->setFixedWidth(MaskedEditWidth(*idEdit, 12));
    defaultButton = MakeButton(QStringLiteral("ButtonDefault"), QStringLiteral("Domyślne"),
                               QStringLiteral("Utworzy nowy projekt przyjmując domyslne właściwości Tokenu"), this);
    // This hint was never shown.
    readButton = MakeButton(QStringLiteral("ButtonRead"), QStringLiteral("Odczytaj"), {}, this);
    cancelButton = MakeButton(QStringLiteral("ButtonCancel"), QStringLiteral("Anuluj"), {}, this);

    auto* label1 = Bold(MakeLabel(QStringLiteral("Label1"), QStringLiteral("Tworzenie nowego projektu:"), this));
    auto* label2 = MakeLabel(QStringLiteral("Label2"),
                             QStringLiteral("Aby utworzyć nowy projekt przyjmując domyślne właściwości Brevonu "
                                            "naciśnij \"Domyślne\""),
                             this);
    auto* label3 = MakeLabel(QStringLiteral("Label3"),
                             QStringLiteral("Aby utworzyć nowy projekt przyjmując właściwości Brevonu odczytane z "
                                            "Brevonu naciśnij \"Odczytaj\""),
                             this);
    label2->setWordWrap(true);
    label3->setWordWrap(true);

    // Each instruction stands beside the button it names.
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(8, 4, 8, 4);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(2);
    auto* idRow = new QHBoxLayout;
    idRow->addWidget(MakeLabel(QStringLiteral("Label4"), QStringLiteral("Podaj identyfikator odbiorcy Brevonu:"), this));
    idRow->addWidget(idEdit);
    idRow->addStretch(1);
    grid->addWidget(label1, 0, 0);
    grid->addLayout(idRow, 1, 0);
    grid->addWidget(cancelButton, 1, 1);
    grid->addWidget(label2, 2, 0);
    grid->addWidget(defaultButton, 2, 1);
    grid->addWidget(label3, 3, 0);
    grid->addWidget(readButton, 3, 1);
    grid->setColumnStretch(0, 1);

    setFixedSize(525, 116);
    // Return in the ID field reads the token with that ID.
    readButton->setDefault(true);

    connect(idEdit, &QLineEdit::textChanged, this, [this] { onIdEdited(); });
    connect(cancelButton, &QPushButton::clicked, this, [this] { done(outcomeCancel); });
    connect(readButton, &QPushButton::clicked, this, [this] { done(outcomeRead); });
    connect(defaultButton, &QPushButton::clicked, this, [this] { done(outcomeDefault); });

    // Filled once, when the dialog is made: TargetID is still 0 here, so the field shows " 00.00.00.00".
    fillFromTarget();
}

void NewWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Every showing starts in the ID field with its text selected, so what is
    // typed replaces the shown ID.
    idEdit->setFocus(Qt::OtherFocusReason);
    idEdit->selectAll();
}

void NewWindow::fillFromTarget() { idEdit->setMaskedText(QString::fromStdString(FormatIdText(targetID_))); }

void NewWindow::onIdEdited() {
    const std::string text = idEdit->maskedText().toStdString();
    if (const auto id = ParseIdText(text)) {
        targetID_ = *id;
        return;
    }
    idEdit->restoreRefused(QString::fromStdString(FormatIdText(targetID_)), ui_);
}

}  // namespace brevon::ui
