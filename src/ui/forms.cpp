/*
 * Creates the program's windows, ties the dialogs that belong together and names the owner of each
 * core message box. The main window is made first because it is the parent of the dialogs, and a
 * notice or progress window needs its own dialog before it.
 */
#include "ui/forms.h"

#include "ui/about_window.h"
#include "ui/format_windows.h"
#include "ui/gui_context.h"
#include "ui/main_window.h"
#include "ui/new_window.h"
#include "ui/password_windows.h"
#include "ui/program_windows.h"
#include "ui/progress_window.h"
#include "ui/qt_user_interface.h"

namespace brevon::ui {

// MainWindow receives this object while the other pointers are still null, so its constructor must
// not use them.
Forms::Forms(GuiContext& context) {
    mainWindowHolder = std::make_unique<MainWindow>(context, *this);
    // The holder owns the main window; the other windows are deleted by Qt as its direct or
    // indirect children.
    mainWindow = mainWindowHolder.get();
    newWindow = new NewWindow(context.targetID, context.ui, mainWindow);
    savePassWindow = new SavePassWindow(context.ui, mainWindow);
    openPassWindow = new OpenPassWindow(mainWindow);
    formatWindow = new FormatWindow(context, mainWindow);
    // The notice and the programming progress window show while their dialog
    // runs modally: as its children they stay above it and take input.
    formatInfoWindow = new FormatInfoWindow(formatWindow);
    formatWindow->attachNotice(*formatInfoWindow);
    programWindow = new ProgramWindow(context, mainWindow);
    programInfoWindow = new ProgramInfoWindow(programWindow);
    programWindow->attachProgress(*programInfoWindow);
    progressWindow = new ProgressWindow(mainWindow);
    frmAbout = new AboutWindow(mainWindow);
    // Must stay last: it connects to signals of formatWindow and programWindow.
    mainWindow->connectDialogs();
}

// Defined here because unique_ptr needs the complete MainWindow type to delete it.
Forms::~Forms() = default;

void Forms::registerOwners(QtUserInterface& ui) {
    ui.setOwner(MessageOwner::MainWindow, mainWindow);
    ui.setOwner(MessageOwner::NewWindow, newWindow);
    ui.setOwner(MessageOwner::SavePassWindow, savePassWindow);
    ui.setOwner(MessageOwner::OpenPassWindow, openPassWindow);
    ui.setOwner(MessageOwner::FormatWindow, formatWindow);
    ui.setOwner(MessageOwner::FormatInfoWindow, formatInfoWindow);
    ui.setOwner(MessageOwner::ProgramWindow, programWindow);
    ui.setOwner(MessageOwner::ProgramInfoWindow, programInfoWindow);
    ui.setOwner(MessageOwner::ProgressWindow, progressWindow);
}

}  // namespace brevon::ui
