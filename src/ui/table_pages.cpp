/*
 * Builds the three pages that edit a project's password, memory and counter tables, each joining a
 * grid, editors for the selected row and buttons for token operations. Selecting a row, in the
 * grid or through showEntry, leads to showSelectedRow, which loads the editors; these write every
 * change back into the document themselves. The token buttons do no work here: they emit
 * actionRequested, and results come back through setters such as setCryptOutputText. Each
 * constructor makes its widgets before its editors, because the editors take the widgets' pointers
 * and connect to their signals at once.
 */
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
    // Each pair adds three positions, so 2 pairs give " ## ##", 6 characters long. MakeValueEdit
    // counts on this when it asks for a width of 3 * pairs.
    QString pattern;
    for (int i = 0; i < pairs; ++i) pattern += QStringLiteral(" ##");
    return pattern;
}

// Sixteen unknown pairs, 48 characters in the same blank-and-pair form as the value fields. A
// result field shows this until a result is set.
const QString kUnknownBlock = QStringLiteral(" ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ??");

MaskedEdit* MakeValueEdit(const QString& name, int pairs, QWidget* parent) {
    auto* edit = new MaskedEdit(PairPattern(pairs), false, parent);
    edit->setObjectName(name);
    edit->setFixedWidth(MaskedEditWidth(*edit, 3 * pairs));
    return edit;
}

// The field is read-only rather than disabled, so its text can still be selected and copied. The
// fixed font is set before the width helper is handed the field. The width asked for is 49, one
// more than the 48 characters of kUnknownBlock.
QLineEdit* MakeResultField(const QString& name, QWidget* parent) {
    auto* edit = new QLineEdit(kUnknownBlock, parent);
    edit->setObjectName(name);
    edit->setReadOnly(true);
    edit->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    edit->setFixedWidth(MaskedEditWidth(*edit, 49));
    return edit;
}

// Adding the content to the group's layout makes the group its Qt parent, whatever parent it was
// made with. The group itself belongs to the given parent, so the caller has nothing to delete.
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
    // A template, since each page class has an actionRequested signal of its own. The action is
    // captured by value, and the page as context object ends the connection when the page goes.
    // The signal carries no entry number: for an operation on one row, selectedEntry() tells
    // which.
    QObject::connect(button, &QPushButton::clicked, page, [page, action] { emit page->actionRequested(action); });
}

// Entries count from 0 but their grid rows from 1, so entry 5 is selected as row 6. The selection
// must come before the scroll, which goes to the grid's current index.
void ShowEntryRow(GridView& grid, uint32_t entry) {
    grid.setSelectedRow(static_cast<int>(entry) + 1);
    grid.scrollTo(grid.currentIndex());
}

// ASCII digits alone: QChar::isDigit would also accept decimal digits of other scripts, which the
// password number must not hold.
bool IsDigit(QChar c) { return c >= u'0' && c <= u'9'; }

}  // namespace

PassPage::PassPage(ProjectDocument& document, UserInterface& ui, QWidget* parent) : QWidget(parent), ui_(ui) {
    passwordGrid = new GridView(document.project(), Table::Passwords, this);
    passwordGrid->setObjectName(QStringLiteral("StringGridPass"));
    passwordEdit = MakeValueEdit(QStringLiteral("EditPass"), editing::kBlockPairs, this);

    // The number passed after the array is the group's first box: 0 here and 8 for the second
    // group. ConfigBoxes relies on this split, so box 10 is bit 2 of the second byte. Both groups
    // must exist before configBoxes_ is made, as it keeps its own copy of the array of pointers.
    auto* bits1 = MakeBitGroup(QStringLiteral("Pierwszy bajt konfiguracji hasła:"), QStringLiteral("CheckBoxPC0"),
                               kPasswordBits1, configCheckBoxes, 0, this);
    auto* bits2 = MakeBitGroup(QStringLiteral("Drugi bajt konfiguracji hasła:"), QStringLiteral("CheckBoxPC1"),
                               kPasswordBits2, configCheckBoxes, 8, this);

    cryptInputEdit = MakeValueEdit(QStringLiteral("EditPassCryptInput"), editing::kBlockPairs, this);
    // 32 digits fill the 16 pairs of a block. The field's textChanged is connected at the end of
    // the constructor, so this starting text does not pass through onCryptInputEdited.
    cryptInputEdit->setMaskedText(QString(32, u'0'));
    cryptOutputEdit = MakeResultField(QStringLiteral("EditPassCryptOutput"), this);
    // Accelerator letters are unique among everything the main window shows
    // at once (its bottom row, the tab captions, the current page): a letter
    // used twice only moves the focus between its controls.
    encryptButton = MakeButton(QStringLiteral("ButtonPassCrypt"), QStringLiteral("Za&szyfruj"),
                               QStringLiteral("Zaszyfrowanie wprowadzonych danych wybranym hasłem Brevonu"), this);
    decryptButton = MakeButton(QStringLiteral("ButtonPassDecrypt"), QStringLiteral("R&ozszyfruj"),
                               QStringLiteral("Rozszyfrowanie wprowadzonych danych wybranym hasłem Brevonu"), this);

    auto* layout = new QVBoxLayout(this);
    Tighten(layout);
    layout->addWidget(WrapInGroup(QStringLiteral("Tablica haseł Brevonu:"), passwordGrid, this), 1);

    auto* valueRow = new QHBoxLayout;
    valueRow->addWidget(WrapInGroup(QStringLiteral("Hasło:"), passwordEdit, this));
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
    crypt->addWidget(cryptInputEdit, 0, 1);
    crypt->addWidget(encryptButton, 0, 2);
    crypt->addWidget(MakeLabel(QStringLiteral("Label75"), QStringLiteral("Wynik (za/roz)szyfrowania:"), this), 1, 0);
    crypt->addWidget(cryptOutputEdit, 1, 1);
    crypt->addWidget(decryptButton, 1, 2);
    // The empty fourth column takes all spare width, which keeps the labels, fields and buttons
    // together on the left.
    crypt->setColumnStretch(3, 1);
    layout->addLayout(crypt);
    // Tab follows the work: the data, the two ways to use it, then the result.
    setTabOrder(cryptInputEdit, encryptButton);
    setTabOrder(encryptButton, decryptButton);
    setTabOrder(decryptButton, cryptOutputEdit);

    valueEditor_ = new ValueEditor(document, passwordGrid, passwordEdit, ui, this);
    configBoxes_ = new ConfigBoxes(document, passwordGrid, configCheckBoxes, this);
    connect(passwordGrid, &GridView::rowSelected, this, [this] { showSelectedRow(); });
    Request(this, encryptButton, TokenAction::EncryptWithPassword);
    Request(this, decryptButton, TokenAction::DecryptWithPassword);
    // The data to encrypt or decrypt is no part of the project, so the page checks this field
    // itself instead of giving it a ValueEditor; typing here makes no step in the project's
    // history.
    connect(cryptInputEdit, &QLineEdit::textChanged, this, [this] { onCryptInputEdited(); });
}

// The value goes first: loading it ends any run of typing and writes the entry back in the
// editor's form. The boxes then read the configuration from the entry as it stands after that
// write. Both loads write straight through the model, so showing a row adds nothing to the undo
// history.
void PassPage::showSelectedRow() {
    valueEditor_->loadFromRow();
    configBoxes_->loadFromRow();
}

// The editors are loaded explicitly instead of relying on the grid's rowSelected. They are thus
// refreshed even if the entry was already the selected one, for example when its contents changed
// underneath them.
void PassPage::showEntry(uint32_t entry) {
    ShowEntryRow(*passwordGrid, entry);
    showSelectedRow();
}

// The actions go to the password field's context menu alone; the field with the data to encrypt is
// not tied to the project's history.
void PassPage::useHistory(QAction* undo, QAction* redo) { valueEditor_->useHistory(undo, redo); }

void PassPage::tableChanged(int entry) { passwordGrid->tableChanged(entry); }

uint32_t PassPage::selectedEntry() const { return passwordGrid->selectedEntry(); }

void PassPage::setCryptOutputText(const QString& text) { cryptOutputEdit->setText(text); }

// cryptInput_ holds the last block that parsed. A text that does not parse leaves it unchanged and
// is replaced by that block, written out again. Putting the text back can run this handler once
// more; there is no guard as in ValueEditor, so the restored text has to parse, which ends the
// nesting.
void PassPage::onCryptInputEdited() {
    if (const auto block = editing::ParseHexBlockText(cryptInputEdit->maskedText().toStdString())) {
        cryptInput_ = *block;
        return;
    }
    cryptInputEdit->restoreRefused(QString::fromStdString(editing::FormatHexBlockText(cryptInput_)), ui_);
}

MemPage::MemPage(ProjectDocument& document, UserInterface& ui, QWidget* parent) : QWidget(parent) {
    sectorGrid = new GridView(document.project(), Table::Memory, this);
    sectorGrid->setObjectName(QStringLiteral("StringGridMem"));
    sectorEdit = MakeValueEdit(QStringLiteral("EditMem"), editing::kBlockPairs, this);
    lockCheckBox = new QCheckBox(QStringLiteral("&Blokada zapisu"), this);
    lockCheckBox->setObjectName(QStringLiteral("CheckBoxMem"));
    // Disabled until a row is loaded: LockBox::loadFromRow then enables it according to the
    // selected sector.
    lockCheckBox->setEnabled(false);

    readMemoryButton = MakeButton(QStringLiteral("ButtonMemRead"), QStringLiteral("&Odczytaj"), {}, this);
    writeMemoryButton = MakeButton(QStringLiteral("ButtonMemWrite"), QStringLiteral("Zapi&sz"), {}, this);
    readSectorButton = MakeButton(QStringLiteral("ButtonMemReadSel"), QStringLiteral("O&dczytaj wybrany"), {}, this);
    writeSectorButton = MakeButton(QStringLiteral("ButtonMemWriteSel"), QStringLiteral("Zap&isz wybrany"), {}, this);

    auto* layout = new QVBoxLayout(this);
    Tighten(layout);
    layout->addWidget(WrapInGroup(QStringLiteral("Tablica pamięci Brevonu:"), sectorGrid, this), 1);

    auto* sector = new QGroupBox(QStringLiteral("Sektor:"), this);
    auto* sectorLayout = new QHBoxLayout(sector);
    sectorLayout->setContentsMargins(kTightMargin, 2, kTightMargin, kTightMargin);
    sectorLayout->addWidget(sectorEdit);
    sectorLayout->addSpacing(12);
    sectorLayout->addWidget(lockCheckBox);
    sectorLayout->addStretch(1);
    layout->addWidget(sector);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(kTightSpacing);
    for (QPushButton* b : {readMemoryButton, writeMemoryButton, readSectorButton, writeSectorButton})
        buttons->addWidget(b);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    valueEditor_ = new ValueEditor(document, sectorGrid, sectorEdit, ui, this);
    lockBox_ = new LockBox(document, sectorGrid, lockCheckBox, this);
    connect(sectorGrid, &GridView::rowSelected, this, [this] { showSelectedRow(); });
    Request(this, readMemoryButton, TokenAction::ReadMemory);
    Request(this, writeMemoryButton, TokenAction::WriteMemory);
    Request(this, readSectorButton, TokenAction::ReadSelectedSector);
    Request(this, writeSectorButton, TokenAction::WriteSelectedSector);
}

// The lock box comes second, so it takes its state from the project after the value field has
// written the sector back.
void MemPage::showSelectedRow() {
    valueEditor_->loadFromRow();
    lockBox_->loadFromRow();
}

void MemPage::showEntry(uint32_t entry) {
    ShowEntryRow(*sectorGrid, entry);
    showSelectedRow();
}

void MemPage::useHistory(QAction* undo, QAction* redo) { valueEditor_->useHistory(undo, redo); }

void MemPage::tableChanged(int entry) { sectorGrid->tableChanged(entry); }

uint32_t MemPage::selectedEntry() const { return sectorGrid->selectedEntry(); }

CntPage::CntPage(ProjectDocument& document, UserInterface& ui, QWidget* parent) : QWidget(parent) {
    counterGrid = new GridView(document.project(), Table::Counters, this);
    counterGrid->setObjectName(QStringLiteral("StringGridCnt"));
    counterEdit = MakeValueEdit(QStringLiteral("EditCnt"), editing::kCounterPairs, this);

    auto* bits1 = MakeBitGroup(QStringLiteral("Pierwszy bajt konfiguracji licznika:"), QStringLiteral("CheckBoxCC0"),
                               kCounterBits1, configCheckBoxes, 0, this);
    auto* bits2 = MakeBitGroup(QStringLiteral("Drugi bajt konfiguracji licznika:"), QStringLiteral("CheckBoxCC1"),
                               kCounterBits2, configCheckBoxes, 8, this);
    // The order matters: layOut places the buttons and fields that makeOperationControls creates,
    // and the connections below need them too.
    makeOperationControls();
    layOut(bits1, bits2);

    valueEditor_ = new ValueEditor(document, counterGrid, counterEdit, ui, this);
    configBoxes_ = new ConfigBoxes(document, counterGrid, configCheckBoxes, this);
    connect(counterGrid, &GridView::rowSelected, this, [this] { showSelectedRow(); });
    Request(this, readCountersButton, TokenAction::ReadCounters);
    Request(this, writeCountersButton, TokenAction::WriteCounters);
    Request(this, writeConfigsButton, TokenAction::WriteCounterConfigs);
    Request(this, readCounterButton, TokenAction::ReadSelectedCounter);
    Request(this, writeCounterButton, TokenAction::WriteSelectedCounter);
    Request(this, writeConfigButton, TokenAction::WriteSelectedCounterConfig);
    Request(this, incrementButton, TokenAction::IncrementSelectedCounter);
    Request(this, decrementButton, TokenAction::DecrementSelectedCounter);
    Request(this, readEncryptedButton, TokenAction::ReadCounterEncrypted);
    // Connected to textChanged, not textEdited, so the handler also runs for texts set by code,
    // its own corrections included.
    connect(passwordNumberSpin, &QLineEdit::textChanged, this, [this] { onPasswordNumberEdited(); });
}

// The token operations' buttons and the encrypted read's fields.
void CntPage::makeOperationControls() {
    readCountersButton = MakeButton(QStringLiteral("ButtonCntRead"), QStringLiteral("&Odczytaj"), {}, this);
    writeCountersButton = MakeButton(QStringLiteral("ButtonCntWrite"), QStringLiteral("Zapi&sz"), {}, this);
    writeConfigsButton =
        MakeButton(QStringLiteral("ButtonCntWriteConfig"), QStringLiteral("Zapisz konfi&gurację"), {}, this);
    readCounterButton = MakeButton(QStringLiteral("ButtonCntSelRead"), QStringLiteral("Od&czytaj wybrany"), {}, this);
    writeCounterButton = MakeButton(QStringLiteral("ButtonCntSelWrite"), QStringLiteral("Zap&isz wybrany"), {}, this);
    writeConfigButton =
        MakeButton(QStringLiteral("ButtonCntSelWriteConf"), QStringLiteral("Zapisz konf. wy&b."), {}, this);
    incrementButton =
        MakeButton(QStringLiteral("ButtonCntSelIncRead"), QStringLiteral("Zwiększ i o&dczytaj"), {}, this);
    // The mark under a j or a y hides in the letter's tail: these take m and b.
    decrementButton =
        MakeButton(QStringLiteral("ButtonCntSelDecRead"), QStringLiteral("Z&mniejsz i odczytaj"), {}, this);
    readEncryptedButton =
        MakeButton(QStringLiteral("ButtonCntReadCrypt"), QStringLiteral("Odczy&taj zaszyfr."), {}, this);
    passwordNumberSpin = new SpinEdit(this);
    passwordNumberSpin->setObjectName(QStringLiteral("CSpinCntCryptReadPassNr"));
    passwordNumberSpin->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    passwordNumberSpin->setFixedWidth(64);
    encryptedReadEdit = MakeResultField(QStringLiteral("EditCntReadCrypt"), this);
}

// The top part has the layout's only stretch, so extra height goes to the counter table and not to
// the button rows.
void CntPage::layOut(QWidget* bits1, QWidget* bits2) {
    auto* layout = new QVBoxLayout(this);
    Tighten(layout);

    // The counter table is narrow: table and value editor on the left, the
    // configuration bits on the right.
    auto* top = new QHBoxLayout;
    auto* left = new QVBoxLayout;
    left->addWidget(WrapInGroup(QStringLiteral("Tablica liczników Brevonu:"), counterGrid, this), 1);
    auto* valueRow = new QHBoxLayout;
    valueRow->addWidget(WrapInGroup(QStringLiteral("Licznik:"), counterEdit, this));
    valueRow->addStretch(1);
    left->addLayout(valueRow);
    top->addLayout(left, 1);
    auto* right = new QVBoxLayout;
    right->addWidget(bits1);
    right->addWidget(bits2);
    top->addLayout(right);
    layout->addLayout(top, 1);

    // The first three columns pair an operation on the whole table, in row 0, with the same one
    // for the selected counter in row 1. The last column differs: increment and decrement both act
    // on the selected counter.
    auto* buttons = new QGridLayout;
    buttons->setHorizontalSpacing(kTightSpacing);
    buttons->setVerticalSpacing(2);
    buttons->addWidget(readCountersButton, 0, 0);
    buttons->addWidget(writeCountersButton, 0, 1);
    buttons->addWidget(writeConfigsButton, 0, 2);
    buttons->addWidget(incrementButton, 0, 3);
    buttons->addWidget(readCounterButton, 1, 0);
    buttons->addWidget(writeCounterButton, 1, 1);
    buttons->addWidget(writeConfigButton, 1, 2);
    buttons->addWidget(decrementButton, 1, 3);
    layout->addLayout(buttons);
    // Tab goes along each row of the grid, as the eye reads it.
    QWidget* const order[] = {readCountersButton, writeCountersButton, writeConfigsButton, incrementButton,
                                    readCounterButton,  writeCounterButton,  writeConfigButton,  decrementButton,
                                    readEncryptedButton};
    // Nine widgets give eight calls. Each call puts the second widget right after the first in the
    // tab chain, so the pairs must be linked from the front.
    for (size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);

    auto* crypt = new QHBoxLayout;
    crypt->setSpacing(kTightSpacing);
    crypt->addWidget(readEncryptedButton);
    crypt->addWidget(MakeLabel(QStringLiteral("Label73"), QStringLiteral("Hasło nr:"), this));
    crypt->addWidget(passwordNumberSpin);
    crypt->addWidget(encryptedReadEdit);
    crypt->addStretch(1);
    layout->addLayout(crypt);
}

void CntPage::showSelectedRow() {
    valueEditor_->loadFromRow();
    configBoxes_->loadFromRow();
}

void CntPage::showEntry(uint32_t entry) {
    ShowEntryRow(*counterGrid, entry);
    showSelectedRow();
}

void CntPage::useHistory(QAction* undo, QAction* redo) { valueEditor_->useHistory(undo, redo); }

void CntPage::tableChanged(int entry) { counterGrid->tableChanged(entry); }

uint32_t CntPage::selectedEntry() const { return counterGrid->selectedEntry(); }

// The cast expects a number that is not negative. The field's minimum is 0 and
// onPasswordNumberEdited leaves only digits in the text.
uint32_t CntPage::cryptPasswordNumber() const { return static_cast<uint32_t>(passwordNumberSpin->value()); }

// onPasswordNumberEdited compares against this bound whenever the text changes.
void CntPage::setPasswordNumberMaximum(int maximum) { passwordNumberSpin->setMaximum(maximum); }

void CntPage::setEncryptedReadText(const QString& text) { encryptedReadEdit->setText(text); }

// Corrects the text in three steps: filter, lone zero, bounds. Each setText or setValue that
// changes the text runs this handler again before returning, so the later steps see a text that
// has already been through a nested pass. Field values are therefore read afresh instead of being
// kept from the start.
void CntPage::onPasswordNumberEdited() {
    SpinEdit& field = *passwordNumberSpin;

    // Leading characters up to the first one from '1' to 0x7F go; after it
    // only digits stay, so leading zeros disappear.
    const QString text = field.text();
    QString filtered;
    bool started = false;
    for (QChar c : text) {
        // '0' is 0x30, just below the range, so "007" becomes "7". A letter also starts the kept
        // part though it is dropped itself: "a07" first gives "07", and the nested run makes that
        // "7".
        if (!started) started = c.unicode() >= 0x31 && c.unicode() <= 0x7F;
        if (started && IsDigit(c)) filtered += c;
    }
    // The comparison with the old text leaves the cursor and selection alone when there is nothing
    // to filter.
    if (!filtered.isEmpty() && filtered != text) {
        field.setText(filtered);
        field.deselect();
        field.setCursorPosition(static_cast<int>(field.text().size()));
    } else if (filtered.isEmpty()) {
        // Reached for an empty text and for zeros alone, such as "00". A text that is already "0"
        // comes here too, but setting the same text emits no signal, so the nesting stops.
        field.deselect();
        field.setCursorPosition(2);
        field.setText(QStringLiteral("0"));
    }

    // A digit typed on either side of a lone 0 replaces it.
    if (field.text() == QStringLiteral("0")) {
        // Remembers that the field held a lone 0, for the next change to look at.
        passNrZero_ = true;
    } else {
        // With 5 typed before the 0 the text is "50", and 50 / 10 gives 5. With 5 typed after it
        // the text is "05", which the filter has already turned into "5"; the test for more than 9
        // leaves that one alone.
        if (field.value() > 9 && passNrZero_) {
            field.setValue(field.value() / 10);
            field.deselect();
            field.setCursorPosition(2);
        }
        passNrZero_ = false;
    }

    // Read after the steps above, which may have rewritten the text. With a maximum of 20, for
    // instance, a typed 35 becomes 20. The cursor goes to the length of the filtered text, and
    // QLineEdit itself limits that to the end of a shorter one.
    const int value = field.value();
    if (value > field.maximum() || value < field.minimum()) {
        field.setValue(value > field.maximum() ? field.maximum() : field.minimum());
        field.deselect();
        field.setCursorPosition(static_cast<int>(filtered.size()));
    }
}

}  // namespace brevon::ui
