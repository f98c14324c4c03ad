#include "ui/table_pages.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "project/editing.h"
#include "project/project.h"
#include "project/project_document.h"
#include "project/token_operations.h"
#include "ui/grid_view.h"
#include "ui/masked_edit.h"
#include "ui/spin_edit.h"
#include "ui/table_editors.h"
#include "ui/widgets.h"

namespace brevon::ui {
namespace {

// Input positions of a value field: a leading blank, then pairs separated by blanks.
QString PairPattern(int pairs) {
    QString pattern;
    for (int i = 0; i < pairs; ++i) pattern += QStringLiteral(" ##");
    return pattern;
}

const QString kUnknownBlock = QStringLiteral(" ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ??");

MaskedEdit* MakeValueEdit(const QString& name, int pairs, QWidget* parent) {
    auto* edit = new MaskedEdit(PairPattern(pairs), false, parent);
    edit->setObjectName(name);
    edit->setFixedWidth(MaskedEditWidth(*edit, 3 * pairs));
    return edit;
}

QLineEdit* MakeResultField(const QString& name, QWidget* parent) {
    auto* edit = new QLineEdit(kUnknownBlock, parent);
    edit->setObjectName(name);
    edit->setReadOnly(true);
    edit->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    edit->setFixedWidth(MaskedEditWidth(*edit, 49));
    return edit;
}

QGroupBox* WrapInGroup(const QString& title, QWidget* content, QWidget* parent) {
    auto* group = new QGroupBox(title, parent);
    auto* layout = new QVBoxLayout(group);
    layout->setContentsMargins(kTightMargin, 0, kTightMargin, kTightMargin);
    layout->addWidget(content);
    return group;
}

void Tighten(QBoxLayout* layout) {
    layout->setContentsMargins(kTightMargin, kTightMargin, kTightMargin, kTightMargin);
    layout->setSpacing(kTightSpacing);
}

// A button of a token operation tells the page's controller what it asks for.
template <typename Page>
void Request(Page* page, QPushButton* button, TokenAction action) {
    QObject::connect(button, &QPushButton::clicked, page, [page, action] { emit page->actionRequested(action); });
}

bool IsDigit(QChar c) { return c >= u'0' && c <= u'9'; }

}  // namespace

PassPage::PassPage(ProjectDocument& document, UserInterface& ui, QWidget* parent) : QWidget(parent), ui_(ui) {
    StringGridPass = new GridView(document.project(), Table::Passwords, this);
    StringGridPass->setObjectName(QStringLiteral("StringGridPass"));
    EditPass = MakeValueEdit(QStringLiteral("EditPass"), editing::kBlockPairs, this);

    auto* bits1 = MakeBitGroup(QStringLiteral("Pierwszy bajt konfiguracji hasła:"), QStringLiteral("CheckBoxPC0"),
                               kPasswordBits1, CheckBoxPC, 0, this);
    auto* bits2 = MakeBitGroup(QStringLiteral("Drugi bajt konfiguracji hasła:"), QStringLiteral("CheckBoxPC1"),
                               kPasswordBits2, CheckBoxPC, 8, this);

    EditPassCryptInput = MakeValueEdit(QStringLiteral("EditPassCryptInput"), editing::kBlockPairs, this);
    EditPassCryptInput->setMaskedText(QString(32, u'0'));
    EditPassCryptOutput = MakeResultField(QStringLiteral("EditPassCryptOutput"), this);
    // Accelerator letters are unique among everything the main window shows
    // at once (its bottom row, the tab captions, the current page): a letter
    // used twice only moves the focus between its controls.
    ButtonPassCrypt = MakeButton(QStringLiteral("ButtonPassCrypt"), QStringLiteral("Za&szyfruj"),
                                 QStringLiteral("Zaszyfrowanie wprowadzonych danych wybranym hasłem Brevonu"), this);
    ButtonPassDecrypt = MakeButton(QStringLiteral("ButtonPassDecrypt"), QStringLiteral("R&ozszyfruj"),
                                   QStringLiteral("Rozszyfrowanie wprowadzonych danych wybranym hasłem Brevonu"), this);

    auto* layout = new QVBoxLayout(this);
    Tighten(layout);
    layout->addWidget(WrapInGroup(QStringLiteral("Tablica haseł Brevonu:"), StringGridPass, this), 1);

    auto* valueRow = new QHBoxLayout;
    valueRow->addWidget(WrapInGroup(QStringLiteral("Hasło:"), EditPass, this));
    valueRow->addStretch(1);
    layout->addLayout(valueRow);

    auto* bitsRow = new QHBoxLayout;
    bitsRow->addWidget(bits1, 1);
    bitsRow->addWidget(bits2, 1);
    layout->addLayout(bitsRow);

    auto* crypt = new QGridLayout;
    crypt->setHorizontalSpacing(kTightSpacing);
    crypt->setVerticalSpacing(2);
    crypt->addWidget(MakeLabel(QStringLiteral("Label74"), QStringLiteral("Dane do (za/roz)szyfrowania:"), this), 0, 0);
    crypt->addWidget(EditPassCryptInput, 0, 1);
    crypt->addWidget(ButtonPassCrypt, 0, 2);
    crypt->addWidget(MakeLabel(QStringLiteral("Label75"), QStringLiteral("Wynik (za/roz)szyfrowania:"), this), 1, 0);
    crypt->addWidget(EditPassCryptOutput, 1, 1);
    crypt->addWidget(ButtonPassDecrypt, 1, 2);
    crypt->setColumnStretch(3, 1);
    layout->addLayout(crypt);
    // Tab follows the work: the data, the two ways to use it, then the result.
    setTabOrder(EditPassCryptInput, ButtonPassCrypt);
    setTabOrder(ButtonPassCrypt, ButtonPassDecrypt);
    setTabOrder(ButtonPassDecrypt, EditPassCryptOutput);

    valueEditor_ = new ValueEditor(document, StringGridPass, EditPass, ui, this);
    configBoxes_ = new ConfigBoxes(document, StringGridPass, CheckBoxPC, this);
    connect(StringGridPass, &GridView::rowSelected, this, [this] { showSelectedRow(); });
    Request(this, ButtonPassCrypt, TokenAction::EncryptWithPassword);
    Request(this, ButtonPassDecrypt, TokenAction::DecryptWithPassword);
    connect(EditPassCryptInput, &QLineEdit::textChanged, this, [this] { onCryptInputEdited(); });
}

void PassPage::showSelectedRow() {
    valueEditor_->loadFromRow();
    configBoxes_->loadFromRow();
}

void PassPage::tableChanged(int entry) { StringGridPass->tableChanged(entry); }

uint32_t PassPage::selectedEntry() const { return StringGridPass->selectedEntry(); }

void PassPage::setCryptOutputText(const QString& text) { EditPassCryptOutput->setText(text); }

void PassPage::onCryptInputEdited() {
    if (const auto block = editing::ParseHexBlockText(EditPassCryptInput->maskedText().toStdString())) {
        cryptInput_ = *block;
        return;
    }
    EditPassCryptInput->restoreRefused(QString::fromStdString(editing::FormatHexBlockText(cryptInput_)), ui_);
}

MemPage::MemPage(ProjectDocument& document, UserInterface& ui, QWidget* parent) : QWidget(parent) {
    StringGridMem = new GridView(document.project(), Table::Memory, this);
    StringGridMem->setObjectName(QStringLiteral("StringGridMem"));
    EditMem = MakeValueEdit(QStringLiteral("EditMem"), editing::kBlockPairs, this);
    CheckBoxMem = new QCheckBox(QStringLiteral("&Blokada zapisu"), this);
    CheckBoxMem->setObjectName(QStringLiteral("CheckBoxMem"));
    CheckBoxMem->setEnabled(false);

    ButtonMemRead = MakeButton(QStringLiteral("ButtonMemRead"), QStringLiteral("&Odczytaj"), {}, this);
    ButtonMemWrite = MakeButton(QStringLiteral("ButtonMemWrite"), QStringLiteral("Zapi&sz"), {}, this);
    ButtonMemReadSel = MakeButton(QStringLiteral("ButtonMemReadSel"), QStringLiteral("O&dczytaj wybrany"), {}, this);
    ButtonMemWriteSel = MakeButton(QStringLiteral("ButtonMemWriteSel"), QStringLiteral("Zap&isz wybrany"), {}, this);

    auto* layout = new QVBoxLayout(this);
    Tighten(layout);
    layout->addWidget(WrapInGroup(QStringLiteral("Tablica pamięci Brevonu:"), StringGridMem, this), 1);

    auto* sector = new QGroupBox(QStringLiteral("Sektor:"), this);
    auto* sectorLayout = new QHBoxLayout(sector);
    sectorLayout->setContentsMargins(kTightMargin, 2, kTightMargin, kTightMargin);
    sectorLayout->addWidget(EditMem);
    sectorLayout->addSpacing(12);
    sectorLayout->addWidget(CheckBoxMem);
    sectorLayout->addStretch(1);
    layout->addWidget(sector);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(kTightSpacing);
    for (QPushButton* b : {ButtonMemRead, ButtonMemWrite, ButtonMemReadSel, ButtonMemWriteSel}) buttons->addWidget(b);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    valueEditor_ = new ValueEditor(document, StringGridMem, EditMem, ui, this);
    lockBox_ = new LockBox(document, StringGridMem, CheckBoxMem, this);
    connect(StringGridMem, &GridView::rowSelected, this, [this] { showSelectedRow(); });
    Request(this, ButtonMemRead, TokenAction::ReadMemory);
    Request(this, ButtonMemWrite, TokenAction::WriteMemory);
    Request(this, ButtonMemReadSel, TokenAction::ReadSelectedSector);
    Request(this, ButtonMemWriteSel, TokenAction::WriteSelectedSector);
}

void MemPage::showSelectedRow() {
    valueEditor_->loadFromRow();
    lockBox_->loadFromRow();
}

void MemPage::tableChanged(int entry) { StringGridMem->tableChanged(entry); }

uint32_t MemPage::selectedEntry() const { return StringGridMem->selectedEntry(); }

CntPage::CntPage(ProjectDocument& document, UserInterface& ui, QWidget* parent) : QWidget(parent) {
    StringGridCnt = new GridView(document.project(), Table::Counters, this);
    StringGridCnt->setObjectName(QStringLiteral("StringGridCnt"));
    EditCnt = MakeValueEdit(QStringLiteral("EditCnt"), editing::kCounterPairs, this);

    auto* bits1 = MakeBitGroup(QStringLiteral("Pierwszy bajt konfiguracji licznika:"), QStringLiteral("CheckBoxCC0"),
                               kCounterBits1, CheckBoxCC, 0, this);
    auto* bits2 = MakeBitGroup(QStringLiteral("Drugi bajt konfiguracji licznika:"), QStringLiteral("CheckBoxCC1"),
                               kCounterBits2, CheckBoxCC, 8, this);
    makeOperationControls();
    layOut(bits1, bits2);

    valueEditor_ = new ValueEditor(document, StringGridCnt, EditCnt, ui, this);
    configBoxes_ = new ConfigBoxes(document, StringGridCnt, CheckBoxCC, this);
    connect(StringGridCnt, &GridView::rowSelected, this, [this] { showSelectedRow(); });
    Request(this, ButtonCntRead, TokenAction::ReadCounters);
    Request(this, ButtonCntWrite, TokenAction::WriteCounters);
    Request(this, ButtonCntWriteConfig, TokenAction::WriteCounterConfigs);
    Request(this, ButtonCntSelRead, TokenAction::ReadSelectedCounter);
    Request(this, ButtonCntSelWrite, TokenAction::WriteSelectedCounter);
    Request(this, ButtonCntSelWriteConf, TokenAction::WriteSelectedCounterConfig);
    Request(this, ButtonCntSelIncRead, TokenAction::IncrementSelectedCounter);
    Request(this, ButtonCntSelDecRead, TokenAction::DecrementSelectedCounter);
    Request(this, ButtonCntReadCrypt, TokenAction::ReadCounterEncrypted);
    connect(cryptReadPasswordNumber, &QLineEdit::textChanged, this, [this] { onPasswordNumberEdited(); });
}

// The token operations' buttons and the encrypted read's fields.
void CntPage::makeOperationControls() {
    ButtonCntRead = MakeButton(QStringLiteral("ButtonCntRead"), QStringLiteral("&Odczytaj"), {}, this);
    ButtonCntWrite = MakeButton(QStringLiteral("ButtonCntWrite"), QStringLiteral("Zapi&sz"), {}, this);
    ButtonCntWriteConfig =
        MakeButton(QStringLiteral("ButtonCntWriteConfig"), QStringLiteral("Zapisz konfi&gurację"), {}, this);
    ButtonCntSelRead = MakeButton(QStringLiteral("ButtonCntSelRead"), QStringLiteral("Od&czytaj wybrany"), {}, this);
    ButtonCntSelWrite = MakeButton(QStringLiteral("ButtonCntSelWrite"), QStringLiteral("Zap&isz wybrany"), {}, this);
    ButtonCntSelWriteConf =
        MakeButton(QStringLiteral("ButtonCntSelWriteConf"), QStringLiteral("Zapisz konf. w&yb."), {}, this);
    ButtonCntSelIncRead =
        MakeButton(QStringLiteral("ButtonCntSelIncRead"), QStringLiteral("Zwiększ i o&dczytaj"), {}, this);
    ButtonCntSelDecRead =
        MakeButton(QStringLiteral("ButtonCntSelDecRead"), QStringLiteral("Zmnie&jsz i odczytaj"), {}, this);
    ButtonCntReadCrypt =
        MakeButton(QStringLiteral("ButtonCntReadCrypt"), QStringLiteral("Odczy&taj zaszyfr."), {}, this);
    cryptReadPasswordNumber = new SpinEdit(this);
    cryptReadPasswordNumber->setObjectName(QStringLiteral("CSpinCntCryptReadPassNr"));
    cryptReadPasswordNumber->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    cryptReadPasswordNumber->setFixedWidth(64);
    EditCntReadCrypt = MakeResultField(QStringLiteral("EditCntReadCrypt"), this);
}

void CntPage::layOut(QWidget* bits1, QWidget* bits2) {
    auto* layout = new QVBoxLayout(this);
    Tighten(layout);

    // The counter table is narrow: table and value editor on the left, the
    // configuration bits on the right.
    auto* top = new QHBoxLayout;
    auto* left = new QVBoxLayout;
    left->addWidget(WrapInGroup(QStringLiteral("Tablica liczników Brevonu:"), StringGridCnt, this), 1);
    auto* valueRow = new QHBoxLayout;
    valueRow->addWidget(WrapInGroup(QStringLiteral("Licznik:"), EditCnt, this));
    valueRow->addStretch(1);
    left->addLayout(valueRow);
    top->addLayout(left, 1);
    auto* right = new QVBoxLayout;
    right->addWidget(bits1);
    right->addWidget(bits2);
    top->addLayout(right);
    layout->addLayout(top, 1);

    auto* buttons = new QGridLayout;
    buttons->setHorizontalSpacing(kTightSpacing);
    buttons->setVerticalSpacing(2);
    buttons->addWidget(ButtonCntRead, 0, 0);
    buttons->addWidget(ButtonCntWrite, 0, 1);
    buttons->addWidget(ButtonCntWriteConfig, 0, 2);
    buttons->addWidget(ButtonCntSelIncRead, 0, 3);
    buttons->addWidget(ButtonCntSelRead, 1, 0);
    buttons->addWidget(ButtonCntSelWrite, 1, 1);
    buttons->addWidget(ButtonCntSelWriteConf, 1, 2);
    buttons->addWidget(ButtonCntSelDecRead, 1, 3);
    layout->addLayout(buttons);

    auto* crypt = new QHBoxLayout;
    crypt->setSpacing(kTightSpacing);
    crypt->addWidget(ButtonCntReadCrypt);
    crypt->addWidget(MakeLabel(QStringLiteral("Label73"), QStringLiteral("Hasło nr:"), this));
    crypt->addWidget(cryptReadPasswordNumber);
    crypt->addWidget(EditCntReadCrypt);
    crypt->addStretch(1);
    layout->addLayout(crypt);
}

void CntPage::showSelectedRow() {
    valueEditor_->loadFromRow();
    configBoxes_->loadFromRow();
}

void CntPage::tableChanged(int entry) { StringGridCnt->tableChanged(entry); }

uint32_t CntPage::selectedEntry() const { return StringGridCnt->selectedEntry(); }

uint32_t CntPage::cryptPasswordNumber() const { return static_cast<uint32_t>(cryptReadPasswordNumber->value()); }

void CntPage::setPasswordNumberMaximum(int maximum) { cryptReadPasswordNumber->setMaximum(maximum); }

void CntPage::setEncryptedReadText(const QString& text) { EditCntReadCrypt->setText(text); }

void CntPage::onPasswordNumberEdited() {
    SpinEdit& field = *cryptReadPasswordNumber;

    // Leading characters up to the first one from '1' to 0x7F go; after it
    // only digits stay, so leading zeros disappear.
    const QString text = field.text();
    QString filtered;
    bool started = false;
    for (QChar c : text) {
        if (!started) started = c.unicode() >= 0x31 && c.unicode() <= 0x7F;
        if (started && IsDigit(c)) filtered += c;
    }
    if (!filtered.isEmpty() && filtered != text) {
        field.setText(filtered);
        field.deselect();
        field.setCursorPosition(static_cast<int>(field.text().size()));
    } else if (filtered.isEmpty()) {
        field.deselect();
        field.setCursorPosition(2);
        field.setText(QStringLiteral("0"));
    }

    // A digit typed on either side of a lone 0 replaces it.
    if (field.text() == QStringLiteral("0")) {
        passNrZero_ = true;
    } else {
        if (field.value() > 9 && passNrZero_) {
            field.setValue(field.value() / 10);
            field.deselect();
            field.setCursorPosition(2);
        }
        passNrZero_ = false;
    }

    const int value = field.value();
    if (value > field.maximum() || value < field.minimum()) {
        field.setValue(value > field.maximum() ? field.maximum() : field.minimum());
        field.deselect();
        field.setCursorPosition(static_cast<int>(filtered.size()));
    }
}

}  // namespace brevon::ui
