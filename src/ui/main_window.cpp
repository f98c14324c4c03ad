#include "ui/main_window.h"

#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QWindow>
#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/intl.h"
#include "platform/text_codec.h"
#include "programming/format.h"
#include "programming/verify.h"
#include "project/new_project.h"
#include "project/project.h"
#include "ui/about_window.h"
#include "ui/app_texts.h"
#include "ui/dialog_runner.h"
#include "ui/format_windows.h"
#include "ui/forms.h"
#include "ui/gui_context.h"
#include "ui/new_window.h"
#include "ui/program_windows.h"
#include "ui/grid_view.h"
#include "ui/project_file_actions.h"
#include "ui/project_history.h"
#include "ui/series_window.h"
#include "ui/spin_edit.h"
#include "ui/table_pages.h"
#include "ui/token_actions.h"
#include "ui/widgets.h"

namespace brevon::ui {
namespace {

struct PropertyCaption {
    const char* labelName;
    const char* caption;
};

// In the order of TokenProperties.
constexpr PropertyCaption kPropertyCaptions[8] = {
    {"LabelCID", "ID odbiorcy:"},
    {"LabelNVMem", "Rozmiar pamięci nieulotnej:"},
    {"LabelRam", "Rozmia pamięci ulotnej:"},
    {"LabelProtect", "Rozmiar pamięci chronionej:"},
    {"LabelPass", "Rozmiar tablicy haseł:"},
    {"LabelPassCfg", "Ilośc bitów konfiguracji hasła:"},
    {"LabelCnt", "Ilość liczników:"},
    {"LabelCntCfg", "Ilośc bitów konfiguracji licznika:"},
};

constexpr int kClientWidth = 680;
// The status line below the buttons adds its height to the classic 557.
constexpr int kStatusLineHeight = 22;
constexpr int kClientHeight = 557 + kStatusLineHeight;

QString IdText(uint32_t id) { return QString::fromStdString(brevon::IdText(id)); }

// A click on a window that a dialog blocks gives that window the keyboard
// under most window managers, while Qt keeps its input from it: the
// dialog is brought back to the front with the keyboard.
void KeepModalInFront(QWindow* focused) {
    QWidget* modal = QApplication::activeModalWidget();
    if (!focused || !modal || !modal->isVisible() || focused == modal->windowHandle()) return;
    if (focused->type() == Qt::Popup || focused->type() == Qt::ToolTip) return;
    QWidget* widget = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->windowHandle() == focused) widget = w;
    // Owned windows count, across window boundaries (QWidget::isAncestorOf stops at them).
    const auto owns = [](const QWidget* owner, const QWidget* w) {
        for (; w; w = w->parentWidget())
            if (w == owner) return true;
        return false;
    };
    if (!widget || owns(modal, widget)) return;
    const bool blocked = modal->windowModality() == Qt::ApplicationModal || owns(widget, modal);
    if (!blocked) return;
    QTimer::singleShot(0, modal, [modal] {
        if (!modal->isVisible() || QApplication::activeModalWidget() != modal) return;
        modal->raise();
        modal->activateWindow();
    });
}

// The status line has room for one line of a message.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

MainWindow::MainWindow(GuiContext& context, Forms& forms)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      context_(context),
      forms_(forms) {
    setObjectName(QStringLiteral("MainWindow"));
    QGroupBox* properties = makePropertyBox();
    makeTabs();
    QHBoxLayout* buttons = makeButtonRow();
    makeStatusLine();
    layOut(properties, buttons);
    connectButtons();

    // Constructor: localised first tab, the encrypt/decrypt panel's state
    // (input block zero, the password number's zero flag set), the
    // application title, the first page.
    tabs->setTabText(0, QString::fromStdString(LoadLocalizedString(kStringKeysTab)));
    tokenActions = new TokenActions(*this, *passwordsPage, *memoryPage, *countersPage, forms_);
    fileActions = new ProjectFileActions(*this, forms_);
    connect(saveProjectButton, &QPushButton::clicked, fileActions, [this] { fileActions->saveProject(); });
    connect(loadProjectButton, &QPushButton::clicked, fileActions, [this] { fileActions->loadProject(); });
    setWindowTitle(QCoreApplication::applicationName());
    tabs->setCurrentIndex(0);

    connectEditors();
    connectDocument();
}

QGroupBox* MainWindow::makePropertyBox() {
    // The properties of the project, two columns of four.
    auto* properties = new QGroupBox(QStringLiteral("Właściwości Brevonu:"), this);
    auto* propertyGrid = new QGridLayout(properties);
    propertyGrid->setContentsMargins(kTightMargin, 0, kTightMargin, 2);
    propertyGrid->setHorizontalSpacing(8);
    propertyGrid->setVerticalSpacing(0);
    for (size_t i = 0; i < 8; ++i) {
        const int row = static_cast<int>(i % 4);
        const int column = static_cast<int>(i / 4) * 2;
        propertyGrid->addWidget(new QLabel(QString::fromUtf8(kPropertyCaptions[i].caption), properties), row, column);
        auto* value = Bold(MakeLabel(QString::fromUtf8(kPropertyCaptions[i].labelName),
                                     QString::fromUtf8(kUnknownPropertyText), properties));
        propertyLabels[i] = value;
        propertyGrid->addWidget(value, row, column + 1);
    }
    propertyGrid->setColumnStretch(1, 1);
    propertyGrid->setColumnStretch(3, 1);
    return properties;
}

void MainWindow::makeTabs() {
    ProjectDocument& doc = document();
    tabs = new QTabWidget(this);
    tabs->setObjectName(QStringLiteral("PageControl1"));
    passwordsPage = new PassPage(doc, context_.ui, tabs);
    passwordsPage->setObjectName(QStringLiteral("Passwords"));
    memoryPage = new MemPage(doc, context_.ui, tabs);
    memoryPage->setObjectName(QStringLiteral("Memory"));
    countersPage = new CntPage(doc, context_.ui, tabs);
    countersPage->setObjectName(QStringLiteral("Counters"));
    // The design-time caption "&Hasła" is replaced by the localised one later.
    tabs->addTab(passwordsPage, QStringLiteral("&Hasła"));
    tabs->addTab(memoryPage, QStringLiteral("&Pamięć"));
    tabs->addTab(countersPage, QStringLiteral("&Liczniki"));
}

QHBoxLayout* MainWindow::makeButtonRow() {
    newProjectButton = MakeButton(QStringLiteral("ButtonNewProject"), QStringLiteral("&Nowy"),
                                  QStringLiteral("Utworzenie nowego projektu"), this);
    loadProjectButton = MakeButton(QStringLiteral("ButtonLoadProject"), QStringLiteral("&Wczytaj"),
                                   QStringLiteral("Wczytanie projektu z pliku"), this);
    saveProjectButton = MakeButton(QStringLiteral("ButtonSaveProject"), QStringLiteral("&Zapisz"),
                                   QStringLiteral("Zapisanie projektu do pliku"), this);
    programButton = MakeButton(QStringLiteral("ButtonProgram"), QStringLiteral("P&rogramuj"),
                               QStringLiteral("Zaprogramowanie sformatowanego Brevonu"), this);
    verifyButton = MakeButton(QStringLiteral("ButtonVerify"), QStringLiteral("W&eryfikuj"),
                              QStringLiteral("Porównanie Brevonu z projektem"), this);
    formatButton = MakeButton(QStringLiteral("ButtonFormat"), QStringLiteral("&Formatuj"),
                              QStringLiteral("Formatowanie Brevonu"), this);
    aboutButton = MakeButton(QStringLiteral("ButtonAbout"), QString::fromUtf8(kMakerButton),
                             QStringLiteral("Informacje o programie"), this);
    exitButton = MakeButton(QStringLiteral("ButtonExit"), QStringLiteral("Z&amknij"),
                            QStringLiteral("Wyjście z programu"), this);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(kTightSpacing);
    for (QPushButton* b :
         {newProjectButton, loadProjectButton, saveProjectButton, programButton, verifyButton, formatButton})
        buttons->addWidget(b);
    // The production line: token after token with records (series_window.h).
    seriesButton = MakeButton(QStringLiteral("ButtonSeries"), QStringLiteral("Seria (&U)"),
                              QStringLiteral("Programowanie serii Brevonów z rejestrem"), this);
    buttons->addWidget(seriesButton);
    buttons->addStretch(1);
    buttons->addWidget(aboutButton);
    buttons->addWidget(exitButton);
    // Tab goes along the row as the eye does (the Seria button was made last).
    setTabOrder(formatButton, seriesButton);
    setTabOrder(seriesButton, aboutButton);
    setTabOrder(aboutButton, exitButton);
    // The buttons share the row: the short ones may give up their style's
    // minimum width down to their text, the maker's name may not.
    for (QPushButton* b : {newProjectButton, loadProjectButton, saveProjectButton, programButton, verifyButton,
                           formatButton, seriesButton, exitButton})
        b->setMinimumWidth(b->fontMetrics().horizontalAdvance(QString(b->text()).remove(QLatin1Char('&'))) + 16);
    aboutButton->setMinimumWidth(aboutButton->sizeHint().width());
    return buttons;
}

void MainWindow::makeStatusLine() {
    statusLabel = MakeLabel(QStringLiteral("StatusLine"), {}, this);
    statusLabel->setFrameShape(QFrame::StyledPanel);
    statusLabel->setFrameShadow(QFrame::Sunken);
    statusLabel->setFixedHeight(kStatusLineHeight - kTightSpacing);
    statusLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Undo and redo beside the line that says what they did, with their keys.
    undoButton = MakeButton(QStringLiteral("ButtonUndo"), QStringLiteral("Cofnij (Ctrl+Z)"),
                            QStringLiteral("Cofnięcie ostatniej zmiany projektu"), this);
    redoButton = MakeButton(QStringLiteral("ButtonRedo"), QStringLiteral("Przywróć (Ctrl+Y)"),
                            QStringLiteral("Przywrócenie cofniętej zmiany projektu"), this);
    for (QPushButton* b : {undoButton, redoButton}) {
        b->setFixedHeight(kStatusLineHeight - kTightSpacing);
        // A click leaves the keyboard in the field being typed into.
        b->setFocusPolicy(Qt::TabFocus);
        b->setEnabled(false);
    }
}

void MainWindow::layOut(QGroupBox* properties, QHBoxLayout* buttons) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kTightMargin, kTightMargin, kTightMargin, kTightMargin);
    layout->setSpacing(kTightSpacing);
    layout->addWidget(properties);
    layout->addWidget(tabs, 1);
    layout->addLayout(buttons);
    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(kTightSpacing);
    statusRow->addWidget(statusLabel, 1);
    statusRow->addWidget(undoButton);
    statusRow->addWidget(redoButton);
    layout->addLayout(statusRow);

    // The window keeps its designed width unless the button row needs more,
    // so no caption is ever cut.
    setFixedSize(std::max(kClientWidth, layout->minimumSize().width()), kClientHeight);
}

void MainWindow::connectButtons() {
    connect(qApp, &QGuiApplication::focusWindowChanged, this, [](QWindow* w) { KeepModalInFront(w); });

    connect(newProjectButton, &QPushButton::clicked, this, [this] { newProject(); });
    connect(formatButton, &QPushButton::clicked, this, [this] { formatToken(); });
    connect(programButton, &QPushButton::clicked, this, [this] { programToken(); });
    connect(verifyButton, &QPushButton::clicked, this, [this] { verifyToken(); });
    connect(seriesButton, &QPushButton::clicked, this, [this] { OpenSeriesWindow(context_, this); });
    connect(aboutButton, &QPushButton::clicked, this, [this] { showAbout(); });
    connect(exitButton, &QPushButton::clicked, this, [this] { requestClose(); });
}

void MainWindow::connectDocument() {
    ProjectDocument& doc = document();
    history_ = new ProjectHistory(doc, *this);
    QAction* undo = history_->undoAction();
    QAction* redo = history_->redoAction();
    connect(undoButton, &QPushButton::clicked, undo, &QAction::trigger);
    connect(redoButton, &QPushButton::clicked, redo, &QAction::trigger);
    connect(undo, &QAction::enabledChanged, undoButton, &QWidget::setEnabled);
    connect(redo, &QAction::enabledChanged, redoButton, &QWidget::setEnabled);
    passwordsPage->useHistory(undo, redo);
    memoryPage->useHistory(undo, redo);
    countersPage->useHistory(undo, redo);
    // A step is undone where the user can see it: its tab, its row.
    connect(history_, &ProjectHistory::showStep, this, [this](Table table, uint32_t entry) { showEntry(table, entry); });
    doc.onChanged = [this] { showDocument(); };
    // A rebuild or a load changes hundreds of cells: one recheck afterwards.
    doc.onDirty = [this] { QTimer::singleShot(0, this, [this] { document().recheck(); }); };
}

MainWindow::~MainWindow() {
    ProjectDocument& doc = document();
    doc.model().removeObserver(*this);
    doc.onChanged = nullptr;
    doc.onDirty = nullptr;
}

ProjectDocument& MainWindow::document() { return context_.document; }

const Project& MainWindow::project() const { return context_.document.project(); }

QString MainWindow::caption() const { return QCoreApplication::applicationName(); }

void MainWindow::setStatus(const std::string& text) { document().setStatus(text); }

void MainWindow::showDocument() {
    setWindowTitle(QString::fromStdString(document().title(captionText())));
    statusLabel->setText(QString::fromStdString(document().status()));
}

void MainWindow::connectDialogs() {
    // Every attempt leaves its outcome, a failure as much as a success.
    const auto show = [this](FormatId<const char*> id) {
        return [this, id](uint32_t target) { setStatus(FormatMessage(id, IdText(target).toStdString().c_str())); };
    };
    connect(forms_.formatWindow, &FormatWindow::formatted, this, show(MessageId::StatusLineFormatted));
    connect(forms_.formatWindow, &FormatWindow::formatFailed, this, show(MessageId::StatusLineNotFormatted));
    connect(forms_.programWindow, &ProgramWindow::programmed, this, show(MessageId::StatusLineProgrammed));
    connect(forms_.programWindow, &ProgramWindow::programmingFailed, this, show(MessageId::StatusLineNotProgrammed));
}

void MainWindow::connectEditors() {
    // The project already holds one empty entry per table; from here on the
    // views follow every change, the editors every row writer and rebuild.
    document().model().addObserver(*this);
    showSelectedRows();
}

void MainWindow::tableChanged(Table table, int entry) {
    switch (table) {
        case Table::Passwords: passwordsPage->tableChanged(entry); break;
        case Table::Memory: memoryPage->tableChanged(entry); break;
        case Table::Counters: countersPage->tableChanged(entry); break;
    }
}

void MainWindow::rowSelectionRefresh(Table table) {
    switch (table) {
        case Table::Passwords: passwordsPage->showSelectedRow(); break;
        case Table::Memory: memoryPage->showSelectedRow(); break;
        case Table::Counters: countersPage->showSelectedRow(); break;
    }
}

void MainWindow::showEntry(Table table, uint32_t entry) {
    switch (table) {
        case Table::Passwords:
            tabs->setCurrentWidget(passwordsPage);
            passwordsPage->showEntry(entry);
            break;
        case Table::Memory:
            tabs->setCurrentWidget(memoryPage);
            memoryPage->showEntry(entry);
            break;
        case Table::Counters:
            tabs->setCurrentWidget(countersPage);
            countersPage->showEntry(entry);
            break;
    }
}

void MainWindow::showSelectedRows() {
    passwordsPage->showSelectedRow();
    memoryPage->showSelectedRow();
    countersPage->showSelectedRow();
}

void MainWindow::showProperties() {
    const TokenProperties& props = project().properties();
    for (size_t i = 0; i < 8; ++i) propertyLabels[i]->setText(QString::fromStdString(PropertyLabelText(props, i)));
    countersPage->setPasswordNumberMaximum(static_cast<int>(PasswordNumberMaximum(props)));
}

void MainWindow::newProject() {
    const Project& project = this->project();
    const std::string caption = captionText();
    // An answered unsaved-changes question already settled what happens to
    // the project: the question about replacing it would ask the same again.
    bool asked = false;
    if (!fileActions->settleUnsavedChanges(&asked)) return;
    if (project.exists() && !asked &&
        !context_.ui.askYesNo(Message{FormatMessage(MessageId::ProjectExistsQuestion), caption, MessageIcon::Question, MessageOwner::MainWindow}))
        return;

    context_.targetID = project.properties().OwnerID;
    NewWindow& dialog = *forms_.newWindow;
    dialog.setWindowTitle(this->caption());
    dialog.fillFromTarget();
    const int outcome = context_.dialogs.exec(dialog);
    if (outcome != NewWindow::outcomeRead && outcome != NewWindow::outcomeDefault) {
        setStatus(FormatMessage(MessageId::StatusLineNotCreated));
        return;
    }

    const auto source = outcome == NewWindow::outcomeRead ? NewProjectSource::Token : NewProjectSource::Defaults;
    const uint32_t id = context_.targetID;
    Project created = project;
    if (const Result made = CreateNewProject(created, source, id, context_.library); made) {
        document().replaceProject(std::move(created));
        // The new project has no file yet: the next Zapisz asks for a name.
        document().markNew();
        const FormatId<const char*> said = source == NewProjectSource::Token
                                               ? FormatId<const char*>(MessageId::StatusLineCreatedFromToken)
                                               : FormatId<const char*>(MessageId::StatusLineCreatedWithDefaults);
        setStatus(FormatMessage(said, IdText(id).toStdString().c_str()));
    } else {
        context_.ui.showMessage(Message{made.message(), caption, MessageIcon::Warning, MessageOwner::MainWindow});
        setStatus(FormatMessage(MessageId::StatusLineNotCreated));
    }
}

void MainWindow::formatToken() {
    context_.targetID = project().properties().OwnerID;
    FormatWindow& dialog = *forms_.formatWindow;
    dialog.setWindowTitle(caption());
    dialog.prepareOpening();
    context_.dialogs.exec(dialog);
}

void MainWindow::programToken() {
    context_.targetID = project().properties().OwnerID;
    ProgramWindow& dialog = *forms_.programWindow;
    dialog.setWindowTitle(caption());
    dialog.prepareOpening();
    context_.dialogs.exec(dialog);
}

void MainWindow::verifyToken() {
    const Project& project = this->project();
    if (!project.exists()) return;
    const std::string caption = captionText();
    // Like a whole-table operation: nothing else starts while the token is read.
    const KeyboardKeeper keeper;
    setEnabled(false);
    VerifyContext ctx{context_.library, context_.random, context_.ui};
    const VerifyReport report = VerifyToken(ctx, project, project.properties().OwnerID);
    setEnabled(true);
    const std::string id = IdText(project.properties().OwnerID).toStdString();
    // A token that could not be reached was not compared at all.
    if (!report.completed)
        setStatus(
            FormatMessage(MessageId::StatusLineVerifyFailed, id.c_str(), FirstLine(report.outcome.message()).c_str()));
    else
        setStatus(report.confirmed() ? FormatMessage(MessageId::StatusLineVerified, id.c_str())
                                     : FormatMessage(MessageId::StatusLineNotVerified, id.c_str()));
    context_.ui.showMessage(Message{VerifyResultText(report), caption,
                                    report.confirmed() ? MessageIcon::Information : MessageIcon::Warning,
                                    MessageOwner::MainWindow});
    keeper.giveBack();
}

void MainWindow::requestClose() { close(); }

void MainWindow::showAbout() { context_.dialogs.exec(*forms_.aboutWindow); }

void MainWindow::closeEvent(QCloseEvent* event) {
    // While a whole-table operation runs the window is disabled and cannot go.
    if (!isEnabled()) {
        event->ignore();
        return;
    }
    // Unsaved edits are offered for saving first; the exit question follows.
    if (!fileActions->settleUnsavedChanges()) {
        event->ignore();
        return;
    }
    const bool yes = context_.ui.askYesNo(
        Message{FormatMessage(MessageId::ExitQuestion), captionText(), MessageIcon::Question, MessageOwner::MainWindow});
    if (yes)
        event->accept();
    else
        event->ignore();
}

}  // namespace brevon::ui
