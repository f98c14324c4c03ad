#pragma once
#ifndef BREVON_LAYER_USES_APP
#error "this target's layer may not use app/ (cmake/BrevonLayers.cmake)"
#endif
// The program's run from the token library check to the generator shutdown.
// main() runs it as it is; the screenshot tool adds a step once the main
// window is on screen.
#include <functional>
#include <string>

#include "token/library.h"
#include "token/random.h"

namespace brevon::ui {
struct Forms;
}

namespace brevon {

class UserInterface;

// The program runs with the defaults; tests put their own pieces in.
struct StartupOptions {
    const TokenLibraryTable* library = nullptr;  // nullptr: the bound token library
    std::string seedPath = kSeedFileName;
    // The operating system's random source stirred in at start-up (nullptr: the real one); tests pin it.
    OsRandomSource osRandom = nullptr;
    // Shows a start-up error; empty: an ownerless error box.
    std::function<void(const std::string& text)> startupError;
    UserInterface* ui = nullptr;  // nullptr: message boxes
    // Runs from the event loop once the main window has been shown; it may
    // close the main window to end the run.
    std::function<void(ui::Forms&)> afterShown;
};

// The exit status of a run that could not start (no usable token library, a
// malformed setting).
inline constexpr int kStartupFailed = 1;

// The start-up error about the token library from the check's text (empty:
// usable): that text and, when the library could not be opened, the dynamic
// linker's reason (when there is one) and how to try the simulator.
std::string StartupLibraryError(const std::string& checkText, const std::string& linkerReason);

// Library check (ownerless error box, nothing else done on failure: returns
// kStartupFailed), generator start-up, application object, the ten windows
// (a project file named on the command line is loaded as Wczytaj loads it),
// the loop, generator shutdown. Returns 0 after a run, also when an exception
// escapes the loop.
int RunBrevonEdit(int argc, char** argv, const StartupOptions& options = {});

}  // namespace brevon
