#pragma once
#ifndef BREVON_LAYER_USES_UI
#error "this target's layer may not use ui/ (cmake/BrevonLayers.cmake)"
#endif
// What the forms reach outside themselves, passed in so tests can put a
// recording user interface, scripted dialogs and the simulator behind them.
#include "common/user_interface.h"
#include "project/project_document.h"
#include "token/library.h"
#include "token/random.h"

namespace brevon::ui {

class DialogRunner;
class FileDialogs;

struct GuiContext {
    // The project with its file name, modified state, undo and observers.
    ProjectDocument& document;
    UserInterface& ui;
    DialogRunner& dialogs;
    const TokenLibraryTable& library;
    RandomSource& random;
    FileDialogs& files;
    // TargetID: the recipient ID the New, Format and Program dialogs share
    // (the main window sets it from the project before each of them).
    uint32_t targetID = 0;
};

}  // namespace brevon::ui
