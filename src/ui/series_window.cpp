/*
 * Runs a series of tokens from a dialog and shows its progress. Start reads the fields into a
 * plan, opens the events file, sets the line up and then stays inside RunLine on the GUI thread
 * until the series ends. Meanwhile the line calls back into the window as its observer, and pumped
 * events let Stop, Escape and closing reach it; those only set stop_. The running_ flag keeps a
 * second start out, and stepsDone_ and the three counters carry the state from one callback to the
 * next.
 */
#include "ui/series_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTextLayout>
#include <QVBoxLayout>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "common/messages.h"
#include "frame/settings.h"
#include "line/events.h"
#include "line/plan.h"
#include "line/records.h"
#include "line/records_postgres.h"
#include "line/setup.h"
#include "platform/platform.h"
#include "platform/text_codec.h"
#include "programming/format.h"
#include "project/cell_format.h"
#include "ui/dialog_runner.h"
#include "ui/gui_context.h"
#include "ui/masked_edit.h"
#include "ui/secure_text.h"
#include "ui/widgets.h"

namespace brevon::ui {
namespace {

// The first and last rows of the step panel; the programming steps' captions stand between them.
constexpr const char* kFormatStepCaption = "Formatowanie Brevonu:";
constexpr const char* kVerifyStepCaption = "Sprawdzenie Brevonu:";

// The line polls and programs on the GUI thread; this keeps the window alive meanwhile.
class PumpingUi final : public UserInterface {
public:
    // Messages are dropped during a run: a modal box here would hold the line up until someone
    // closed it.
    void showMessage(const Message&) override {}
    // Questions are answered Yes at once, for the same reason.
    bool askYesNo(const Message&) override { return true; }
    void beep() override {}
    // Clicks and key presses are delivered from here while RunLine is still on the stack, so the
    // window's handlers must expect to run in the middle of a series.
    void processEvents() override { QCoreApplication::processEvents(); }
};

QString Text(const std::string& text) { return QString::fromStdString(text); }

// A label of outcome texts: wrapped, and never widening the window (a path
// is one long word); its height grows with the text instead.
QLabel* OutcomeLabel(const QString& name, QWidget* parent) {
    QLabel* label = MakeLabel(name, QString(), parent);
    label->setWordWrap(true);
    // With an ignored width the text's size hint no longer counts in the layout, so a long path
    // cannot push the window wider.
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    label->setSizePolicy(policy);
    return label;
}

// Lines the outcome of the last token may take without moving anything.
constexpr int kOutcomeLines = 4;

}  // namespace

// The last token's outcome in the step panel: as many of its lines as the
// panel has room for, the cut marked with "…"; the whole text is its tool
// tip and the line under the table.
class OutcomeText final : public QLabel {
public:
    explicit OutcomeText(QWidget* parent) : QLabel(parent) {
        setObjectName(QStringLiteral("LabelLastToken"));
        setWordWrap(true);
        setAlignment(Qt::AlignLeft | Qt::AlignTop);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        // The height is fixed from the font: with a line spacing of 17 pixels it is 4 × 17 + 2 =
        // 70. It is computed once, so a font set later would not change it.
        setFixedHeight(kOutcomeLines * fontMetrics().lineSpacing() + 2);
    }
    // Use this instead of setText: fit() starts from whole_ each time, and a text set directly
    // would be overwritten at the next resize.
    void setWhole(const QString& text) {
        whole_ = text;
        setToolTip(text);
        fit();
    }
    const QString& whole() const { return whole_; }

protected:
    // Another width breaks the lines elsewhere, so the cut is worked out again from the whole
    // text. The text set here cannot resize the label in turn, as its height is fixed and its
    // width ignores the text.
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        fit();
    }

private:
    // How many lines the text takes at the width; `cut` is where the last line that fits ends.
    int linesOf(const QString& text, int width, int* cut = nullptr) const {
        // A trial layout with the label's own font; nothing is drawn.
        QTextLayout layout(text, font());
        layout.beginLayout();
        int lines = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            // The position is stored when the fourth line is made and not touched by later ones. A
            // text of three lines leaves the caller's -1, and one of six gives the end of line
            // four while the count goes on to 6.
            if (++lines == kOutcomeLines && cut != nullptr) *cut = line.textStart() + line.textLength();
        }
        layout.endLayout();
        return lines;
    }

    void fit() {
        const int width = contentsRect().width();
        int cut = -1;
        // A text that fits is shown unchanged, without the mark.
        if (linesOf(whole_, width, &cut) <= kOutcomeLines || cut < 0) {
            setText(whole_);
            return;
        }
        // The last line gives room for the mark.
        QString shown = whole_.left(cut).trimmed();
        // The mark itself may start a fifth line, so characters are taken off the end until text
        // and mark fit together. Each pass drops a fiftieth, at least one: 8 of 400 characters, 1
        // of 60. The minimum of one makes sure that the loop ends, at the latest with an empty
        // text.
        while (!shown.isEmpty() && linesOf(shown + QChar(0x2026), width) > kOutcomeLines)
            shown.chop(std::max<qsizetype>(1, shown.size() / 50));
        setText(shown + QChar(0x2026));
    }

    // The uncut text; what the label itself holds may be shortened.
    QString whole_;
};

namespace {

// Positions in the token table, which must follow the order of its header and of the cells in
// tokenFinished: ID 0, number 1, label 2, state 3, time 4.
constexpr int kLabelColumn = 2;
constexpr int kStatusColumn = 3;

}  // namespace

double RoundedRate(uint32_t tokens, double hours) {
    // Also keeps a zero time out of the division, and a zero rate out of the logarithm.
    if (hours <= 0 || tokens == 0) return 0;
    const double rate = tokens / hours;
    // Two significant digits: 447052 reads 450000, 1234 reads 1200, 57 stays.
    const double unit = rate < 100 ? 1 : std::pow(10.0, std::floor(std::log10(rate)) - 1);
    // For 1234 the logarithm's floor is 3, so the unit is 10² = 100; 12.34 rounds to 12, which
    // gives 1200. For 447052 the unit is 10000, and 44.7 rounds to 45. Below 100 the unit is 1, so
    // a small rate is just rounded to a whole number.
    return std::round(rate / unit) * unit;
}

namespace {
// The qualification is needed: a plain IdText here would find this function itself before the one
// in the outer namespace.
QString IdText(uint32_t id) { return QString::fromStdString(brevon::IdText(id)); }

QString FieldLabel(MessageId id) { return Text(std::string(MessageText(id)) + ":"); }

// The records' step names in the window's words.
std::string StepText(const std::string& step) {
    static const std::pair<const char*, MessageId> names[] = {
        {line::kStepSearch, MessageId::LineStepSearch},   {line::kStepFormat, MessageId::LineStepFormat},
        {line::kStepProgram, MessageId::LineStepProgram}, {line::kStepVerify, MessageId::LineStepVerify},
        {line::kStepRecord, MessageId::LineStepRecord},
    };
    for (const auto& [name, id] : names)
        if (step == name) return std::string(MessageText(id));
    // A name not in the list is shown as it came rather than lost.
    return step;
}

}  // namespace

SeriesWindow::SeriesWindow(GuiContext& context, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint), context_(context) {
    setObjectName(QStringLiteral("SeriesWindow"));
    setWindowTitle(QStringLiteral("Seria"));
    // The order of these calls matters. The boxes lay out fields that must exist by then, and
    // setRunning and showCounters at the end use the buttons and labels made in between. Signals
    // are connected after the fields have their first values, so filling them in sets off no
    // handler.
    makeOptionFields();
    QGroupBox* options = makeOptionsBox();
    QGroupBox* steps = makeStepsBox();
    makeTokenTable();
    makeButtons();
    layOut(options, steps);
    connectControls();
    setRunning(false);
    showCounters();
}

void SeriesWindow::makeOptionFields() {
    projectLabel = MakeLabel(QStringLiteral("LabelProject"), QString(), this);
    recordsEdit = new QLineEdit(this);
    recordsEdit->setObjectName(QStringLiteral("EditRecords"));
    newRecordsButton = MakeButton(QStringLiteral("ButtonNewRecords"), QStringLiteral("Nowy rejestr…"),
                                  QStringLiteral("Utworzenie nowego pliku rejestru"), this);
    // A station set up by the administrator finds its store already there.
    if (const char* records = std::getenv("BREVON_RECORDS"); records != nullptr)
        recordsEdit->setText(QString::fromLocal8Bit(records));
    // Made here, so the keyboard reaches them right after the store.
    stationEdit = new QLineEdit(this);
    stationEdit->setObjectName(QStringLiteral("EditStation"));
    // A placeholder is not the field's text: a station left alone reads as empty, and readPlan
    // passes it on as not given.
    stationEdit->setPlaceholderText(Text(line::LocalStation()));
    batchEdit = new QLineEdit(this);
    batchEdit->setObjectName(QStringLiteral("EditBatch"));
    batchEdit->setPlaceholderText(QStringLiteral("(brak: seria tej stacji)"));
    tokenCountSpin = new QSpinBox(this);
    tokenCountSpin->setObjectName(QStringLiteral("SpinCount"));
    // The lowest value, 0, is displayed as the special text below and stands for no limit;
    // readPlan then leaves the count unset.
    tokenCountSpin->setRange(0, 1000000);
    tokenCountSpin->setSpecialValueText(QStringLiteral("bez ograniczenia"));
    formatCheckBox = new QCheckBox(QStringLiteral("Formatuj przed programowaniem"), this);
    formatCheckBox->setObjectName(QStringLiteral("CheckBoxFormat"));
    // The Format dialog's field: the same mask, so the password reads the same in both.
    acceptedFormatPassword_ = FormatPasswordText(Settings().defaultFormatPassword);
    formatPasswordEdit = new MaskedEdit(QStringLiteral(" ##.##.##.##.##"), true, this);
    formatPasswordEdit->setObjectName(QStringLiteral("EditFormatPassword"));
    formatPasswordEdit->setFixedWidth(MaskedEditWidth(*formatPasswordEdit, static_cast<int>(kPasswordTextLength)));
    // acceptedFormatPassword_ and the field start out equal, so there is a valid text to go back
    // to from the first key press on.
    formatPasswordEdit->setMaskedText(QString::fromStdString(acceptedFormatPassword_));
    serialEdit = new QLineEdit(this);
    serialEdit->setObjectName(QStringLiteral("EditSerial"));
    serialEdit->setPlaceholderText(QStringLiteral("START:SEKTOR:PRZESUNIĘCIE[:BAJTY]"));
    dataFileEdit = new QLineEdit(this);
    dataFileEdit->setObjectName(QStringLiteral("EditData"));
    dataFileEdit->setPlaceholderText(QStringLiteral("plik CSV: label, memory[N], counter[N]"));
    randomKeysEdit = new QLineEdit(this);
    randomKeysEdit->setObjectName(QStringLiteral("EditRandomKeys"));
    randomKeysEdit->setPlaceholderText(QStringLiteral("np. 0,3"));
    recordsPasswordEdit = new QLineEdit(this);
    recordsPasswordEdit->setObjectName(QStringLiteral("EditRecordsPassword"));
    recordsPasswordEdit->setEchoMode(QLineEdit::Password);
    // Made after the fields above it: the tab order follows the form.
    eventsEdit = new QLineEdit(this);
    eventsEdit->setObjectName(QStringLiteral("EditEvents"));
    eventsEdit->setPlaceholderText(QStringLiteral("(brak)"));
}

QGroupBox* SeriesWindow::makeOptionsBox() {
    auto* options = new QGroupBox(QStringLiteral("Opcje serii"), this);
    auto* form = new QFormLayout(options);
    // Tight rows: with every option and the steps below them the window
    // still fits a 1024×768 screen.
    form->setVerticalSpacing(2);
    form->addRow(QStringLiteral("Projekt:"), projectLabel);
    // The labels are the names the line's messages use for these fields.
    auto* recordsRow = new QHBoxLayout;
    recordsRow->addWidget(recordsEdit, 1);
    recordsRow->addWidget(newRecordsButton);
    form->addRow(FieldLabel(MessageId::SeriesFieldRecords), recordsRow);
    form->addRow(FieldLabel(MessageId::SeriesFieldStation), stationEdit);
    form->addRow(FieldLabel(MessageId::SeriesFieldBatch), batchEdit);
    form->addRow(FieldLabel(MessageId::SeriesFieldCount), tokenCountSpin);
    form->addRow(formatCheckBox);
    form->addRow(FieldLabel(MessageId::SeriesFieldFormatPassword), formatPasswordEdit);
    form->addRow(FieldLabel(MessageId::SeriesFieldSerial), serialEdit);
    form->addRow(FieldLabel(MessageId::SeriesFieldData), dataFileEdit);
    form->addRow(FieldLabel(MessageId::SeriesFieldRandomKeys), randomKeysEdit);
    form->addRow(FieldLabel(MessageId::SeriesFieldRecordsPassword), recordsPasswordEdit);
    form->addRow(FieldLabel(MessageId::SeriesFieldEvents), eventsEdit);
    return options;
}

QGroupBox* SeriesWindow::makeStepsBox() {
    auto* steps = new QGroupBox(QStringLiteral("Bieżący Brevon"), this);
    auto* grid = new QGridLayout(steps);
    grid->setVerticalSpacing(1);
    currentTokenLabel = OutcomeLabel(QStringLiteral("LabelCurrent"), steps);
    // Its line is there before the first token: the rows below stay put when it comes.
    currentTokenLabel->setMinimumHeight(currentTokenLabel->fontMetrics().lineSpacing());
    grid->addWidget(currentTokenLabel, 0, 0, 1, 2);
    // Room for the outcome from the start: it appearing moves no row.
    lastTokenLabel = new OutcomeText(steps);
    // Row i + 1 of the grid holds step i: 0 is formatting, kSteps - 1 the verification, and those
    // between take caption i - 1. So programming step 1 has label 1 and caption 0, which
    // programmingStep relies on when it uses the step number as the index.
    for (size_t i = 0; i < kSteps; ++i) {
        const char* caption = i == 0 ? kFormatStepCaption
                              : i == kSteps - 1 ? kVerifyStepCaption
                                                : kProgrammingStepCaptions[i - 1];
        stepLabels[i] = MakeLabel(QStringLiteral("LabelStep") + QString::number(i), QString::fromUtf8(caption), steps);
        stepOkLabels[i] = Bold(MakeLabel(QStringLiteral("LabelStepOk") + QString::number(i),
                                         QString::fromUtf8(kProgrammingStepDone), steps));
        QSizePolicy keep = stepOkLabels[i]->sizePolicy();
        // A hidden mark keeps its place, so the panel does not shift as marks come and go.
        keep.setRetainSizeWhenHidden(true);
        stepOkLabels[i]->setSizePolicy(keep);
        stepOkLabels[i]->hide();
        grid->addWidget(stepLabels[i], static_cast<int>(i) + 1, 0);
        grid->addWidget(stepOkLabels[i], static_cast<int>(i) + 1, 1);
    }
    grid->addWidget(lastTokenLabel, static_cast<int>(kSteps) + 1, 0, 1, 2);
    return steps;
}

void SeriesWindow::makeTokenTable() {
    tokenTable = new QTableWidget(0, 5, this);
    tokenTable->setObjectName(QStringLiteral("TableTokens"));
    tokenTable->setHorizontalHeaderLabels(
        {QStringLiteral("ID"), QStringLiteral("Numer"), QStringLiteral("Etykieta"), QStringLiteral("Stan"),
         QStringLiteral("Czas")});
    tokenTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tokenTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    // One row at most is selected, so showSelectedDetail can take the row of the first selected
    // item.
    tokenTable->setSelectionMode(QAbstractItemView::SingleSelection);
    // Every column in view: the short ones as wide as their texts, the
    // message column takes the rest (the whole message is in its tool tip
    // and in the line under the table).
    QHeaderView* header = tokenTable->horizontalHeader();
    header->setStretchLastSection(false);
    for (int c = 0; c < 5; ++c) header->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    // This replaces the mode the loop has just set for the column, and so does the call for the
    // label column below; both must come after the loop.
    header->setSectionResizeMode(kStatusColumn, QHeaderView::Stretch);
    // A long label must not push the state and the time out of view.
    header->setSectionResizeMode(kLabelColumn, QHeaderView::Interactive);
    // An interactive column does not follow its contents, so it gets a starting width here: what
    // its header needs plus 24 pixels. The user can drag it wider.
    header->resizeSection(kLabelColumn, header->sectionSizeHint(kLabelColumn) + 24);
    tokenTable->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tokenTable->setMinimumWidth(420);
    detailLabel = OutcomeLabel(QStringLiteral("LabelDetail"), this);
    // Lets the user select a message with the mouse and copy it.
    detailLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);

    countersLabel = Bold(MakeLabel(QStringLiteral("LabelCounters"), QString(), this));
    statusLabel = OutcomeLabel(QStringLiteral("LabelStatus"), this);
    warningLabel = OutcomeLabel(QStringLiteral("LabelWarning"), this);
    warningLabel->setStyleSheet(QStringLiteral("color: #A04000"));
}

void SeriesWindow::makeButtons() {
    startButton =
        MakeButton(QStringLiteral("Start"), QStringLiteral("&Start"), QStringLiteral("Rozpoczęcie serii"), this);
    stopButton = MakeButton(QStringLiteral("Stop"), QStringLiteral("S&top"),
                            QStringLiteral("Zakończenie serii po bieżącym Brevonie"), this);
    closeButton = MakeButton(QStringLiteral("Close"), QStringLiteral("&Zamknij"), {}, this);
}

// The widgets already have parents; this only arranges them. Spare width goes to the right side
// and spare height to the table, while the stretch under the step panel keeps the left column at
// the top.
void SeriesWindow::layOut(QGroupBox* options, QGroupBox* steps) {
    auto* left = new QVBoxLayout;
    left->addWidget(options);
    left->addWidget(steps);
    left->addStretch(1);
    auto* right = new QVBoxLayout;
    right->addWidget(tokenTable, 1);
    right->addWidget(detailLabel);
    right->addWidget(countersLabel);
    right->addWidget(statusLabel);
    right->addWidget(warningLabel);
    auto* top = new QHBoxLayout;
    top->addLayout(left);
    top->addLayout(right, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(startButton);
    buttons->addWidget(stopButton);
    buttons->addStretch(1);
    buttons->addWidget(closeButton);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top, 1);
    layout->addLayout(buttons);
}

void SeriesWindow::connectControls() {
    connect(startButton, &QPushButton::clicked, this, [this] { onStartClicked(); });
    connect(newRecordsButton, &QPushButton::clicked, this, [this] { onNewRecordsClicked(); });
    connect(stopButton, &QPushButton::clicked, this, [this] { onStopClicked(); });
    // Goes through closeEvent like the title bar's button, so one check covers both.
    connect(closeButton, &QPushButton::clicked, this, [this] { close(); });
    connect(tokenTable, &QTableWidget::itemSelectionChanged, this, [this] { showSelectedDetail(); });
    connect(formatPasswordEdit, &QLineEdit::textChanged, this, [this] {
        // acceptedFormatPassword_ always holds the last text that passed this check. A change that
        // fails it does not replace the stored text, which is handed to the field to put back.
        const std::string text = formatPasswordEdit->maskedText().toStdString();
        if (IsValidHexFieldText(text, kPasswordTextLength))
            acceptedFormatPassword_ = text;
        else
            formatPasswordEdit->restoreRefused(QString::fromStdString(acceptedFormatPassword_), context_.ui);
    });
}

void SeriesWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    recordsEdit->setFocus(Qt::OtherFocusReason);
    recordsEdit->selectAll();
}

// Also undoes a failure mark: tokenFinished changes the label's text and colour, so hiding it
// alone would let the next good step show up as a red failure.
void SeriesWindow::clearSteps() {
    for (QLabel* l : stepOkLabels) {
        l->hide();
        l->setText(QString::fromUtf8(kProgrammingStepDone));
        l->setStyleSheet(QString());
    }
    stepsDone_ = 0;
}

void SeriesWindow::clearRun() {
    clearSteps();
    // Zeroed before showCounters below, which prints them.
    ok_ = failed_ = notVerified_ = 0;
    tokenTable->setRowCount(0);
    currentTokenLabel->clear();
    // A plain clear() would leave the old text in whole_ and in the tool tip, and the next resize
    // would bring it back.
    lastTokenLabel->setWhole(QString());
    detailLabel->clear();
    warningLabel->clear();
    showCounters();
}

void SeriesWindow::showSelectedDetail() {
    const QList<QTableWidgetItem*> selected = tokenTable->selectedItems();
    // No selection, as after the rows are removed, leaves the detail line as it is; clearRun
    // empties it itself.
    if (selected.isEmpty()) return;
    // tokenFinished puts the full message in the tool tips of the row's cells, so no second list
    // of messages has to be kept in step with the table.
    if (QTableWidgetItem* status = tokenTable->item(selected.constFirst()->row(), kStatusColumn))
        detailLabel->setText(status->toolTip());
}

// Called before each opening, since the window object is reused and the project may have changed
// in between.
void SeriesWindow::prepareOpening() {
    // The options stay for the same batch again; what the last run showed goes.
    clearRun();
    statusLabel->clear();
    const TokenProperties& p = context_.document.project().properties();
    projectLabel->setText(Text(context_.document.project().exists()
                                   ? FormatMessage(MessageId::SeriesProject, IdText(p.OwnerID).toStdString().c_str(),
                                                   unsigned{p.NVMemorySize}, unsigned{p.PasswordTableSize},
                                                   unsigned{p.CounterTableSize})
                                   : FormatMessage(MessageId::SeriesNoProjectShort)));
}

// Disabling the fields is more than a display matter. Events are handled during a run, and
// tokenStarted still reads the format check box then, so it must keep the value the plan was made
// from. Stop is the one button enabled the other way round.
void SeriesWindow::setRunning(bool running) {
    running_ = running;
    for (QWidget* w : std::initializer_list<QWidget*>{recordsEdit, newRecordsButton, stationEdit, batchEdit,
                                                      tokenCountSpin, formatCheckBox, formatPasswordEdit, serialEdit,
                                                      dataFileEdit, randomKeysEdit, recordsPasswordEdit, eventsEdit,
                                                      startButton,
                                                      closeButton})
        w->setEnabled(!running);
    stopButton->setEnabled(running);
}

void SeriesWindow::showCounters() {
    // A rate from one or two tokens says nothing: it is shown once a few are
    // done, over the good ones only, to two significant digits.
    const uint32_t done = ok_ + notVerified_ + failed_;
    // All finished tokens count towards the minimum, though the rate below is taken from the good
    // ones.
    if (done < kRateMinimumTokens) {
        countersLabel->setText(Text(
            notVerified_ > 0
                ? FormatMessage(MessageId::SeriesCountersNotVerifiedNoRate, unsigned{ok_}, unsigned{notVerified_},
                                unsigned{failed_})
                : FormatMessage(MessageId::SeriesCountersNoRate, unsigned{ok_}, unsigned{failed_})));
        return;
    }
    // Time runs from beginRun and includes waiting for tokens to be inserted and removed, so this
    // is the pace of the whole work: 30 good tokens in 6 minutes are 30 / 0.1 = 300 an hour. The
    // steady clock is not affected when the system time is set.
    const double hours = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count() / 3600.0;
    const auto rate = static_cast<long long>(RoundedRate(ok_, hours));
    countersLabel->setText(Text(notVerified_ > 0 ? FormatMessage(MessageId::SeriesCountersNotVerified, unsigned{ok_},
                                                                 unsigned{notVerified_}, unsigned{failed_}, rate)
                                                 : FormatMessage(MessageId::SeriesCounters, unsigned{ok_},
                                                                 unsigned{failed_}, rate)));
}

void SeriesWindow::onNewRecordsClicked() {
    if (running_) return;
    // Trimmed first, so a field of mere spaces counts as empty.
    const std::string records = recordsEdit->text().trimmed().toStdString();
    const line::LineFieldNames names = line::SeriesFieldNames();
    if (records.empty()) {
        statusLabel->setText(Text(FormatMessage(
            MessageId::SeriesRefused, FormatMessage(MessageId::LineNoRecords, names.records.c_str()).c_str())));
        return;
    }
    // The opened store lives no longer than this if statement. A run uses the one that the set-up
    // leaves in the batch.
    if (const auto made = line::OpenRecordsStore(records, line::OpenMode::Create); !made) {
        statusLabel->setText(Text(FormatMessage(MessageId::SeriesRefused,
                                                made.result().prefixed(names.records + ": ").text().c_str())));
        return;
    }
    statusLabel->setText(Text(FormatMessage(MessageId::SeriesRecordsCreated, line::RecordsShownAs(records).c_str())));
}

// Returns only when the series is over. Everything that can be refused is checked before beginRun,
// so a refused start leaves the table and counters of the previous run on screen.
void SeriesWindow::onStartClicked() {
    // Events are handled during a run, so this can be reached while an earlier call is still in
    // RunLine.
    if (running_) return;
    const Project& project = context_.document.project();
    if (!project.exists()) return refuse(FormatMessage(MessageId::SeriesNoProject));
    // The same set-up as brevonctl line run, its messages naming this window's fields.
    line::LinePlan plan;
    std::string dataText;
    std::string records;
    if (const Result parsed = readPlan(plan, dataText, records); !parsed) return refuse(parsed.message());
    // Stays -1 when no events file is named; runLine then makes no stream.
    int eventsFd = -1;
    if (const std::optional<std::string> unwritable = openEvents(eventsFd)) return refuse(*unwritable);
    // A scope guard, not an owner of memory: it points at the local variable and closes the
    // descriptor on each way out, a refused set-up included. The pointer is never null, so the
    // deleter also runs without a file and has to test for -1. It must be declared after eventsFd
    // to be destroyed before it.
    const std::unique_ptr<int, void (*)(int*)> closeEvents(&eventsFd, [](int* fd) {
        if (*fd >= 0) ::close(*fd);
    });
    line::LineBatch batch;
    // The password is fetched through a call, not in advance: the field is read and emptied when
    // the set-up asks for it. If the set-up ends before asking, what was typed is still there for
    // the next try.
    const auto recordsPassword = [this]() -> ResultOr<platform::SecureString> {
        platform::SecureString password = SecureUtf8(recordsPasswordEdit->text());
        recordsPasswordEdit->clear();  // not kept in the window once the key is derived
        return password;
    };
    const Result set =
        line::SetUpLine(project, plan, dataText, records, line::SeriesFieldNames(), recordsPassword, batch);
    if (!set) return refuse(set.message());
    beginRun(batch, records);
    // runLine is evaluated first, so endRun begins once the line has returned its summary.
    endRun(runLine(project, plan, batch, eventsFd));
}

// The status line explains the refusal; warnings of the previous run would look as if they
// belonged to it.
void SeriesWindow::refuse(const std::string& why) {
    warningLabel->clear();
    statusLabel->setText(Text(FormatMessage(MessageId::SeriesRefused, why.c_str())));
}

Result SeriesWindow::readPlan(line::LinePlan& plan, std::string& dataText, std::string& records) const {
    line::LineOptions options;
    options.records = recordsEdit->text().trimmed().toStdString();
    // Zero is the spin box's text for no limit, so the option stays unset instead of asking for no
    // tokens.
    if (tokenCountSpin->value() > 0) options.count = static_cast<uint32_t>(tokenCountSpin->value());
    options.format = formatCheckBox->isChecked();
    options.formatPassword = formatPasswordEdit->text().toStdString();
    options.serial = serialEdit->text().trimmed().toStdString();
    options.data = dataFileEdit->text().trimmed().toStdString();
    options.randomKeys = randomKeysEdit->text().trimmed().toStdString();
    // An empty name is the option not given: the host name, a batch of its own.
    const auto given = [](const QLineEdit* edit) -> std::optional<std::string> {
        const QString text = edit->text().trimmed();
        if (text.isEmpty()) return std::nullopt;
        return text.toStdString();
    };
    options.station = given(stationEdit);
    options.batch = given(batchEdit);
    const Result parsed = line::ParseLineOptions(options, line::SeriesFieldNames(), plan, dataText);
    // Overwrites this copy of the password whether or not the options parsed, so there must be no
    // return between filling it in and this line.
    platform::SecureWipe(options.formatPassword.data(), options.formatPassword.size());
    // Handed back even when parsing failed; the caller looks at the result first.
    records = options.records;
    return parsed;
}

std::optional<std::string> SeriesWindow::openEvents(int& fd) const {
    // The events file (the same stream as brevonctl line run --events) is opened before anything is recorded.
    const QString path = eventsEdit->text().trimmed();
    // No value means no objection, both here and after a successful opening; the caller tells the
    // two apart by fd, which stays untouched here.
    if (path.isEmpty()) return std::nullopt;
    const ResultOr<int> opened = line::OpenEventsFile(path.toStdString());
    if (opened) {
        // From here the caller has to close the descriptor.
        fd = *opened;
        return std::nullopt;
    }
    return FormatMessage(MessageId::SeriesEventsUnwritable, MessageText(MessageId::SeriesFieldEvents).data(),
                         path.toStdString().c_str(), std::strerror(opened.result().systemError()));
}

void SeriesWindow::beginRun(const line::LineBatch& batch, const std::string& records) {
    // Must come first, as it empties the warning label and resets the counters that are filled in
    // below.
    clearRun();
    statusLabel->setText(Text(FormatMessage(MessageId::SeriesStarted, static_cast<long long>(batch.batch),
                                            line::RecordsShownAs(records).c_str())));
    // The warnings stay in sight for the whole run, whatever the line says meanwhile.
    std::string warnings;
    // Joined with single spaces, without one in front of the first; no warnings give an empty
    // label.
    for (const std::string& warning : batch.warnings)
        warnings += (warnings.empty() ? "" : " ") + FormatMessage(MessageId::SeriesWarning, warning.c_str());
    warningLabel->setText(Text(warnings));
    // Set before showCounters and before the first token, as the rate is measured from it.
    started_ = std::chrono::steady_clock::now();
    // Drops the stop request of an earlier run, which would otherwise still be set when this one
    // begins.
    stop_ = false;
    setRunning(true);
    showCounters();
}

line::LineSummary SeriesWindow::runLine(const Project& project, const line::LinePlan& plan, line::LineBatch& batch,
                                        int eventsFd) {
    PumpingUi pump;
    std::optional<line::EventStream> events;
    if (eventsFd >= 0) {
        // The stream is given this window as an observer in turn, and the line gets the stream as
        // its own observer below. Without an events file the line reports to the window directly.
        events.emplace(eventsFd, static_cast<line::LineObserver&>(*this));
        events->runStarted(batch.batch, plan.batchName, plan.station, batch.projectHash);
    }
    line::LineObserver& observer =
        events ? static_cast<line::LineObserver&>(*events) : static_cast<line::LineObserver&>(*this);
    line::LineContext ctx{context_.library, context_.random, pump, observer, stop_, windowTitle().toStdString(),
                          std::chrono::milliseconds(10), {}, {}};
    // The whole series happens in this call: the observer methods further down run from inside it,
    // and so do the handlers of events that pump delivers.
    const line::LineSummary summary = line::RunLine(ctx, project, plan, *batch.store, batch.batch);
    // The descriptor is still open here, because its guard belongs to onStartClicked.
    if (events) events->runEnded(summary, stop_);
    return summary;
}

void SeriesWindow::endRun(const line::LineSummary& summary) {
    // Comes first, so the window can be closed and a new series started again whatever the texts
    // below say.
    setRunning(false);
    showCounters();
    currentTokenLabel->setText(QString());
    // A run that stopped mid-token leaves no marks that look like progress.
    if (summary.aborted) clearSteps();
    // Unverified tokens are mentioned when there are some, as in showCounters.
    std::string end =
        summary.notVerified > 0
            ? FormatMessage(MessageId::SeriesFinishedNotVerified, unsigned{summary.ok}, unsigned{summary.notVerified},
                            unsigned{summary.failed})
            : FormatMessage(MessageId::SeriesFinished, unsigned{summary.ok}, unsigned{summary.failed});
    // The reason follows the counts, so the tokens finished before the abort are still reported.
    if (summary.aborted) end += " " + summary.abortMessage;
    statusLabel->setText(Text(end));
}

// Only leaves a request. The run is over when RunLine returns and endRun resets the controls, so
// nothing may be torn down here. Closing the window and Escape come through here too.
void SeriesWindow::onStopClicked() {
    stop_ = true;
    stopButton->setEnabled(false);
    statusLabel->setText(Text(FormatMessage(MessageId::SeriesStopping)));
}

void SeriesWindow::closeEvent(QCloseEvent* event) {
    // A running line ends after its token; the window stays until it has.
    if (running_) {
        onStopClicked();
        // onStartClicked is still on the stack and goes on using the window after the line
        // returns. The user closes it again once the run has ended.
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void SeriesWindow::keyPressEvent(QKeyEvent* event) {
    // QDialog answers Escape by rejecting the dialog, which would end it in the middle of a token.
    // When nothing runs, that default applies.
    if (event->key() == Qt::Key_Escape && running_) {
        onStopClicked();
        return;
    }
    QDialog::keyPressEvent(event);
}

// Goes to the status line and not to the warning label, whose text has to last for the whole run.
void SeriesWindow::notice(const std::string& text) { statusLabel->setText(QString::fromStdString(text)); }

void SeriesWindow::waitingForToken() { currentTokenLabel->setText(Text(FormatMessage(MessageId::SeriesConnectToken))); }

void SeriesWindow::tokenStarted(uint32_t tokenId, std::optional<uint64_t> serial, const std::string& label) {
    // The previous token's marks stay until this moment. It has to precede the line that sets
    // stepsDone_, since it puts it back to 0.
    clearSteps();
    // Without formatting, the first step the token can fail is the search.
    stepsDone_ = formatCheckBox->isChecked() ? 0 : 1;
    lastTokenLabel->setWhole(QString());
    // The line is put together from up to three parts: the ID, the serial number if the token has
    // one, and the label after a comma if it is not empty.
    std::string text = FormatMessage(MessageId::SeriesToken, IdText(tokenId).toStdString().c_str());
    if (serial) text += FormatMessage(MessageId::SeriesTokenSerial, static_cast<unsigned long long>(*serial));
    if (!label.empty()) text += ", " + label;
    currentTokenLabel->setText(Text(text));
}

void SeriesWindow::formatted() {
    stepOkLabels[0]->show();
    // stepsDone_ is the index of the first row not yet done, which is where tokenFinished puts a
    // failure.
    stepsDone_ = 1;
}

void SeriesWindow::programmingStep(int step) {
    // Rows 0 and kSteps - 1 belong to formatting and verification, so a number outside the
    // programming steps is ignored. Step 1 shows mark 1 and sets stepsDone_ to 2.
    if (step < 1 || step > kProgrammingSteps) return;
    stepOkLabels[static_cast<size_t>(step)]->show();
    stepsDone_ = static_cast<size_t>(step) + 1;
}

void SeriesWindow::verified() {
    stepOkLabels[kSteps - 1]->show();
    // No row is left to fail, so tokenFinished marks none after this.
    stepsDone_ = kSteps;
}

void SeriesWindow::tokenFinished(const line::TokenResult& r) {
    // Exactly one counter goes up for each token; a good result is counted as good before
    // notVerified is looked at.
    ++(r.ok ? ok_ : r.notVerified ? notVerified_ : failed_);
    const int row = tokenTable->rowCount();
    tokenTable->insertRow(row);
    const QString status =
        r.ok            ? Text(FormatMessage(MessageId::SeriesStatusOk))
        : r.notVerified ? Text(FormatMessage(MessageId::SeriesStatusNotVerified, r.message.c_str()))
                        : Text(FormatMessage(MessageId::SeriesTokenFailed, StepText(r.step).c_str(), r.message.c_str()));
    // The whole message, also of a good token's caveats, for the tool tip and the line below.
    QString detail = status;
    // A good token's state cell stays short, and its remarks appear in the detail only.
    if (r.ok && !r.message.empty()) detail += u' ' + Text(r.message);
    // In the order of the table's header. Without a serial number the cell stays empty. The time
    // follows the default locale: under Polish, 12.5 seconds read "12,50 s".
    const QString cells[5] = {IdText(r.tokenId), r.serial ? QString::number(*r.serial) : QString(),
                              QString::fromStdString(r.label), status,
                              QLocale().toString(r.seconds, 'f', 2) + QStringLiteral(" s")};
    for (int c = 0; c < 5; ++c) {
        auto* item = new QTableWidgetItem(cells[c]);
        item->setToolTip(detail);
        // The table takes ownership of the item.
        tokenTable->setItem(row, c, item);
    }
    tokenTable->scrollToBottom();
    detailLabel->setText(detail);
    // The step that failed is marked where the operator looks, and stays
    // marked, with the outcome, until the next token is found.
    if (!r.ok && !r.notVerified && stepsDone_ < kSteps && r.step != line::kStepRecord) {
        // A failed verification always marks the last row, any other failure the first row not
        // done. Without formatting, a token that fails in the search has stepsDone_ at 1, so row 1
        // is marked and the formatting row stays blank. Failures while recording and unverified
        // tokens mark no row.
        QLabel* mark = stepOkLabels[r.step == line::kStepVerify ? kSteps - 1 : stepsDone_];
        mark->setText(Text(FormatMessage(MessageId::SeriesStepFailed)));
        mark->setStyleSheet(QStringLiteral("color: #C00000"));
        mark->show();
    }
    std::string outcome = FormatMessage(MessageId::SeriesToken, IdText(r.tokenId).toStdString().c_str());
    // Given as a whole text, so the panel can cut it again for another width while the tool tip
    // keeps all of it.
    lastTokenLabel->setWhole(Text(outcome) + QStringLiteral(": ") + detail);
    showCounters();
}

void SeriesWindow::waitingForRemoval() { 
    // Added to the text from tokenStarted, so the operator still sees which token is meant.
    currentTokenLabel->setText(currentTokenLabel->text() + Text(FormatMessage(MessageId::SeriesRemoveToken)));
}

void OpenSeriesWindow(GuiContext& context, QWidget* mainWindow) {
    // The window is a child of the main window and outlives its closing, so a second opening finds
    // it with its options as they were left. The main window deletes it at the end.
    auto* window = mainWindow->findChild<SeriesWindow*>();
    if (window == nullptr) window = new SeriesWindow(context, mainWindow);
    window->prepareOpening();
    context.dialogs.exec(*window);
}

}  // namespace brevon::ui
