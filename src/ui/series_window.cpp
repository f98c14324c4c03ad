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
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include "common/messages.h"
#include "line/plan.h"
#include "line/records.h"
#include "platform/platform.h"
#include "project/cell_format.h"
#include "programming/format.h"
#include "token/settings.h"
#include "ui/dialog_runner.h"
#include "ui/gui_context.h"
#include "ui/widgets.h"

namespace brevon::ui {
namespace {

constexpr const char* kFormatStepCaption = "Formatowanie Brevonu:";
constexpr const char* kVerifyStepCaption = "Sprawdzenie Brevonu:";

// The line polls and programs on the GUI thread; this keeps the window alive meanwhile.
class PumpingUi final : public UserInterface {
public:
    void showMessage(const Message&) override {}
    bool askYesNo(const Message&) override { return true; }
    void beep() override {}
    void processEvents() override { QCoreApplication::processEvents(); }
};

QString Text(const std::string& text) { return QString::fromStdString(text); }
QString IdText(uint32_t id) { return QString::fromStdString(FormatIdText(id)).trimmed(); }

// The project in use has no file behind it: its hash is taken over what it holds.
std::string ProjectHash(const Project& p) {
    std::string text;
    for (size_t i = 0; i < 8; ++i) text += std::to_string(p.properties[i]) + ";";
    for (Table t : {Table::Passwords, Table::Memory, Table::Counters})
        for (int r = 1; r < GridRowCount(p, t); ++r)
            for (int c = 1; c < TableColumnCount(t); ++c) text += CellText(p, t, c, r) + ";";
    const std::string hash = line::TextSha256(text);
    platform::SecureWipe(text.data(), text.size());
    return "project in use " + hash;
}

}  // namespace

SeriesWindow::SeriesWindow(GuiContext& context, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint), context_(context) {
    setObjectName(QStringLiteral("SeriesWindow"));
    setWindowTitle(QStringLiteral("Seria"));

    LabelProject = MakeLabel(QStringLiteral("LabelProject"), QString(), this);
    EditRecords = new QLineEdit(this);
    EditRecords->setObjectName(QStringLiteral("EditRecords"));
    ButtonNewRecords = MakeButton(QStringLiteral("ButtonNewRecords"), QStringLiteral("Nowy rejestr…"),
                                  QStringLiteral("Utworzenie nowego pliku rejestru"), this);
    SpinCount = new QSpinBox(this);
    SpinCount->setObjectName(QStringLiteral("SpinCount"));
    SpinCount->setRange(0, 1000000);
    SpinCount->setSpecialValueText(QStringLiteral("bez ograniczenia"));
    CheckBoxFormat = new QCheckBox(QStringLiteral("Formatuj przed programowaniem, hasło formatowania:"), this);
    CheckBoxFormat->setObjectName(QStringLiteral("CheckBoxFormat"));
    EditFormatPassword = new QLineEdit(this);
    EditFormatPassword->setObjectName(QStringLiteral("EditFormatPassword"));
    EditFormatPassword->setText(QString::fromStdString(line::FormatPasswordHex(Settings().defaultFormatPassword)));
    EditSerial = new QLineEdit(this);
    EditSerial->setObjectName(QStringLiteral("EditSerial"));
    EditSerial->setPlaceholderText(QStringLiteral("START:SEKTOR:PRZESUNIĘCIE[:BAJTY]"));
    EditData = new QLineEdit(this);
    EditData->setObjectName(QStringLiteral("EditData"));
    EditData->setPlaceholderText(QStringLiteral("plik CSV: label, memory[N], counter[N]"));
    EditRandomKeys = new QLineEdit(this);
    EditRandomKeys->setObjectName(QStringLiteral("EditRandomKeys"));
    EditRandomKeys->setPlaceholderText(QStringLiteral("np. 0,3"));
    EditRecordsPassword = new QLineEdit(this);
    EditRecordsPassword->setObjectName(QStringLiteral("EditRecordsPassword"));
    EditRecordsPassword->setEchoMode(QLineEdit::Password);

    auto* options = new QGroupBox(QStringLiteral("Opcje serii"), this);
    auto* form = new QFormLayout(options);
    form->addRow(QStringLiteral("Projekt:"), LabelProject);
    auto* recordsRow = new QHBoxLayout;
    recordsRow->addWidget(EditRecords, 1);
    recordsRow->addWidget(ButtonNewRecords);
    form->addRow(QStringLiteral("Plik rejestru:"), recordsRow);
    form->addRow(QStringLiteral("Liczba Brevonów:"), SpinCount);
    form->addRow(CheckBoxFormat, EditFormatPassword);
    form->addRow(QStringLiteral("Numer seryjny:"), EditSerial);
    form->addRow(QStringLiteral("Dane Brevonów:"), EditData);
    form->addRow(QStringLiteral("Losowe hasła:"), EditRandomKeys);
    form->addRow(QStringLiteral("Hasło rejestru:"), EditRecordsPassword);

    auto* steps = new QGroupBox(QStringLiteral("Bieżący Brevon"), this);
    auto* grid = new QGridLayout(steps);
    LabelCurrent = MakeLabel(QStringLiteral("LabelCurrent"), QString(), steps);
    grid->addWidget(LabelCurrent, 0, 0, 1, 2);
    for (size_t i = 0; i < kSteps; ++i) {
        const char* caption = i == 0 ? kFormatStepCaption
                              : i == kSteps - 1 ? kVerifyStepCaption
                                                : kProgrammingStepCaptions[i - 1];
        LabelStep[i] = MakeLabel(QStringLiteral("LabelStep") + QString::number(i), QString::fromUtf8(caption), steps);
        LabelStepOk[i] = Bold(MakeLabel(QStringLiteral("LabelStepOk") + QString::number(i),
                                        QString::fromUtf8(kProgrammingStepDone), steps));
        QSizePolicy keep = LabelStepOk[i]->sizePolicy();
        keep.setRetainSizeWhenHidden(true);
        LabelStepOk[i]->setSizePolicy(keep);
        LabelStepOk[i]->hide();
        grid->addWidget(LabelStep[i], static_cast<int>(i) + 1, 0);
        grid->addWidget(LabelStepOk[i], static_cast<int>(i) + 1, 1);
    }

    TableTokens = new QTableWidget(0, 5, this);
    TableTokens->setObjectName(QStringLiteral("TableTokens"));
    TableTokens->setHorizontalHeaderLabels(
        {QStringLiteral("ID"), QStringLiteral("Numer"), QStringLiteral("Etykieta"), QStringLiteral("Stan"),
         QStringLiteral("Czas")});
    TableTokens->setEditTriggers(QAbstractItemView::NoEditTriggers);
    TableTokens->horizontalHeader()->setStretchLastSection(true);
    TableTokens->setMinimumWidth(420);

    LabelCounters = Bold(MakeLabel(QStringLiteral("LabelCounters"), QString(), this));
    LabelStatus = MakeLabel(QStringLiteral("LabelStatus"), QString(), this);
    LabelStatus->setWordWrap(true);

    Start = MakeButton(QStringLiteral("Start"), QStringLiteral("&Start"), QStringLiteral("Rozpoczęcie serii"), this);
    Stop = MakeButton(QStringLiteral("Stop"), QStringLiteral("S&top"),
                      QStringLiteral("Zakończenie serii po bieżącym Brevonie"), this);
    Close = MakeButton(QStringLiteral("Close"), QStringLiteral("&Zamknij"), {}, this);

    auto* left = new QVBoxLayout;
    left->addWidget(options);
    left->addWidget(steps);
    left->addStretch(1);
    auto* right = new QVBoxLayout;
    right->addWidget(TableTokens, 1);
    right->addWidget(LabelCounters);
    right->addWidget(LabelStatus);
    auto* top = new QHBoxLayout;
    top->addLayout(left);
    top->addLayout(right, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(Start);
    buttons->addWidget(Stop);
    buttons->addStretch(1);
    buttons->addWidget(Close);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top, 1);
    layout->addLayout(buttons);

    connect(Start, &QPushButton::clicked, this, [this] { onStartClicked(); });
    connect(ButtonNewRecords, &QPushButton::clicked, this, [this] { onNewRecordsClicked(); });
    connect(Stop, &QPushButton::clicked, this, [this] { onStopClicked(); });
    connect(Close, &QPushButton::clicked, this, [this] { close(); });
    setRunning(false);
    showCounters();
}

void SeriesWindow::prepareOpening() {
    const TokenProperties& p = context_.project.properties;
    LabelProject->setText(Text(context_.project.exists()
                                   ? FormatMessage(MessageId::SeriesProject, IdText(p.OwnerID).toStdString().c_str(),
                                                   unsigned{p.NVMemorySize}, unsigned{p.PasswordTableSize},
                                                   unsigned{p.CounterTableSize})
                                   : FormatMessage(MessageId::SeriesNoProjectShort)));
}

void SeriesWindow::setRunning(bool running) {
    running_ = running;
    for (QWidget* w : std::initializer_list<QWidget*>{EditRecords, ButtonNewRecords, SpinCount, CheckBoxFormat, EditFormatPassword,
                                                      EditSerial, EditData, EditRandomKeys, EditRecordsPassword, Start,
                                                      Close})
        w->setEnabled(!running);
    Stop->setEnabled(running);
}

void SeriesWindow::showCounters() {
    const double hours =
        running_ || ok_ + failed_ > 0
            ? std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count() / 3600.0
            : 0.0;
    const double perHour = hours > 0 ? (ok_ + failed_) / hours : 0.0;
    LabelCounters->setText(Text(FormatMessage(MessageId::SeriesCounters, unsigned{ok_}, unsigned{failed_},
                                              static_cast<long long>(perHour + 0.5))));
}

void SeriesWindow::onNewRecordsClicked() {
    if (running_) return;
    const std::string records = EditRecords->text().trimmed().toStdString();
    if (records.empty()) {
        LabelStatus->setText(Text(FormatMessage(MessageId::SeriesRefused, FormatMessage(MessageId::SeriesNoRecords).c_str())));
        return;
    }
    std::string error;
    if (!line::RecordsStore::Open(records, line::RecordsStore::OpenMode::Create, error)) {
        LabelStatus->setText(Text(FormatMessage(MessageId::SeriesRefused, error.c_str())));
        return;
    }
    LabelStatus->setText(Text(FormatMessage(MessageId::SeriesRecordsCreated, records.c_str())));
}

void SeriesWindow::onStartClicked() {
    if (running_) return;
    const auto refuse = [this](const std::string& why) {
        LabelStatus->setText(Text(FormatMessage(MessageId::SeriesRefused, why.c_str())));
    };
    Project& project = context_.project;
    if (!project.exists()) return refuse(FormatMessage(MessageId::SeriesNoProject));
    line::LinePlan plan;
    if (SpinCount->value() > 0) plan.count = static_cast<uint32_t>(SpinCount->value());
    plan.format = CheckBoxFormat->isChecked();
    if (plan.format) {
        if (std::string e = line::ParseFormatPassword(EditFormatPassword->text().toStdString(), plan.formatPassword);
            !e.empty())
            return refuse(e);
    }
    if (!EditSerial->text().trimmed().isEmpty()) {
        line::SerialPlacement placement;
        if (std::string e = line::ParseSerialOption(EditSerial->text().trimmed().toStdString(), placement); !e.empty())
            return refuse(e);
        plan.serial = placement;
    }
    if (!EditRandomKeys->text().trimmed().isEmpty()) {
        if (std::string e = line::ParseKeyList(EditRandomKeys->text().trimmed().toStdString(), plan.randomKeys);
            !e.empty())
            return refuse(e);
    }
    if (!EditData->text().trimmed().isEmpty()) {
        const std::string path = EditData->text().trimmed().toStdString();
        std::string text;
        if (std::string reason; !line::ReadDataFile(path, text, reason))
            return refuse(FormatMessage(MessageId::SeriesDataUnreadable));
        plan.haveData = true;
        plan.dataName = path;
        plan.dataHash = line::TextSha256(text);
        if (std::string e = line::ParseDataCsv(text, project.properties, plan.rows); !e.empty())
            return refuse(FormatMessage(MessageId::SeriesDataError, e.c_str()));
    }
    if (std::string e = line::CheckPlan(plan, project.properties); !e.empty()) return refuse(e);
    const std::string records = EditRecords->text().trimmed().toStdString();
    if (records.empty()) return refuse(FormatMessage(MessageId::SeriesNoRecords));

    std::string error;
    auto store = line::RecordsStore::Open(records, line::RecordsStore::OpenMode::MustExist, error);
    if (!store) return refuse(error);
    if (!plan.randomKeys.empty()) {
        std::string password = EditRecordsPassword->text().toStdString();
        const bool unlocked = store->unlockKeys(password);
        platform::SecureWipe(password.data(), password.size());
        EditRecordsPassword->clear();  // not kept in the window once the key is derived
        if (!unlocked) return refuse(store->lastError());
    }
    const auto batch = store->beginBatch(ProjectHash(project), plan.describe());
    if (!batch) return refuse(store->lastError());

    LabelStatus->setText(
        Text(FormatMessage(MessageId::SeriesStarted, static_cast<long long>(*batch), records.c_str())));
    ok_ = failed_ = 0;
    TableTokens->setRowCount(0);
    started_ = std::chrono::steady_clock::now();
    stop_ = false;
    setRunning(true);
    showCounters();
    PumpingUi pump;
    line::LineContext ctx{context_.library, context_.random, pump, *this, stop_, windowTitle().toStdString(),
                          std::chrono::milliseconds(10), {}};
    const line::LineSummary summary = line::RunLine(ctx, project, plan, *store, *batch);
    setRunning(false);
    showCounters();
    LabelCurrent->setText(QString());
    std::string end = FormatMessage(MessageId::SeriesFinished, unsigned{summary.ok}, unsigned{summary.failed});
    if (summary.aborted) end += " " + summary.abortMessage;
    LabelStatus->setText(Text(end));
}

void SeriesWindow::onStopClicked() {
    stop_ = true;
    Stop->setEnabled(false);
    LabelStatus->setText(Text(FormatMessage(MessageId::SeriesStopping)));
}

void SeriesWindow::closeEvent(QCloseEvent* event) {
    // A running line ends after its token; the window stays until it has.
    if (running_) {
        onStopClicked();
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void SeriesWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && running_) {
        onStopClicked();
        return;
    }
    QDialog::keyPressEvent(event);
}

void SeriesWindow::notice(const std::string& text) { LabelStatus->setText(QString::fromStdString(text)); }

void SeriesWindow::waitingForToken() { LabelCurrent->setText(Text(FormatMessage(MessageId::SeriesConnectToken))); }

void SeriesWindow::tokenStarted(uint32_t tokenId, std::optional<uint64_t> serial, const std::string& label) {
    for (QLabel* l : LabelStepOk) l->hide();
    std::string text = FormatMessage(MessageId::SeriesToken, IdText(tokenId).toStdString().c_str());
    if (serial) text += FormatMessage(MessageId::SeriesTokenSerial, static_cast<unsigned long long>(*serial));
    if (!label.empty()) text += ", " + label;
    LabelCurrent->setText(Text(text));
}

void SeriesWindow::formatted() { LabelStepOk[0]->show(); }

void SeriesWindow::programmingStep(int step) {
    if (step >= 1 && step <= kProgrammingSteps) LabelStepOk[static_cast<size_t>(step)]->show();
}

void SeriesWindow::verified() { LabelStepOk[kSteps - 1]->show(); }

void SeriesWindow::tokenFinished(const line::TokenResult& r) {
    ++(r.ok ? ok_ : failed_);
    const int row = TableTokens->rowCount();
    TableTokens->insertRow(row);
    const QString status = r.ok ? QStringLiteral("OK")
                                : Text(FormatMessage(MessageId::SeriesTokenFailed, r.step.c_str(), r.message.c_str()));
    const QString cells[5] = {IdText(r.tokenId), r.serial ? QString::number(*r.serial) : QString(),
                              QString::fromStdString(r.label), status,
                              QStringLiteral("%1 s").arg(r.seconds, 0, 'f', 2)};
    for (int c = 0; c < 5; ++c) TableTokens->setItem(row, c, new QTableWidgetItem(cells[c]));
    TableTokens->scrollToBottom();
    showCounters();
}

void SeriesWindow::waitingForRemoval() { 
    LabelCurrent->setText(LabelCurrent->text() + Text(FormatMessage(MessageId::SeriesRemoveToken)));
}

void OpenSeriesWindow(GuiContext& context, QWidget* mainWindow) {
    auto* window = mainWindow->findChild<SeriesWindow*>();
    if (window == nullptr) window = new SeriesWindow(context, mainWindow);
    window->prepareOpening();
    context.dialogs.exec(*window);
}

}  // namespace brevon::ui
