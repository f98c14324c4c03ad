#pragma once
#ifndef BREVON_LAYER_USES_UI
#error "this target's layer may not use ui/ (cmake/BrevonLayers.cmake)"
#endif
// The program's ten windows, created once in a fixed order with the main
// window first; every one lives until the program ends and is only shown and
// hidden. The dialogs are owned by the main window, so they centre on it.
#include <memory>

namespace brevon::ui {

struct GuiContext;
class AboutWindow;
class FormatInfoWindow;
class FormatWindow;
class MainWindow;
class NewWindow;
class OpenPassWindow;
class ProgramInfoWindow;
class ProgramWindow;
class ProgressWindow;
class QtUserInterface;
class SavePassWindow;

struct Forms {
    explicit Forms(GuiContext& context);
    ~Forms();
    Forms(const Forms&) = delete;
    Forms& operator=(const Forms&) = delete;

    // Message boxes of the core are owned by these windows.
    void registerOwners(QtUserInterface& ui);

    std::unique_ptr<MainWindow> mainWindowHolder;
    MainWindow* mainWindow = nullptr;
    NewWindow* newWindow = nullptr;
    SavePassWindow* savePassWindow = nullptr;
    OpenPassWindow* openPassWindow = nullptr;
    FormatWindow* formatWindow = nullptr;
    FormatInfoWindow* formatInfoWindow = nullptr;
    ProgramWindow* programWindow = nullptr;
    ProgramInfoWindow* programInfoWindow = nullptr;
    ProgressWindow* progressWindow = nullptr;
    AboutWindow* aboutWindow = nullptr;
};

}  // namespace brevon::ui
