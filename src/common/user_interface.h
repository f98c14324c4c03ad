#pragma once
#ifndef BREVON_LAYER_USES_COMMON
#error "this target's layer may not use common/ (cmake/BrevonLayers.cmake)"
#endif
// The small interfaces through which the core reaches the user: questions it
// must ask, progress, and a front end's own messages. What a procedure on a
// token came to is its returned Outcome, never a message shown from inside
// it. The GUI shows message boxes and a progress window, the CLI prints to
// stderr, tests record.
#include <cstdint>
#include <string>

#include "common/messages.h"
#include "common/outcome.h"

namespace brevon {

enum class MessageAnswer { Yes, No, Cancel };

enum class MessageIcon { Warning, Error, Question, Information };

// Which window owns a message box; the GUI maps it to a real widget.
enum class MessageOwner { None, MainWindow, NewWindow, SavePassWindow, OpenPassWindow, FormatWindow, FormatInfoWindow, ProgramWindow, ProgramInfoWindow, ProgressWindow };

struct Message {
    std::string text;  // UTF-8, exactly as the system words it
    std::string caption;
    MessageIcon icon = MessageIcon::Warning;
    MessageOwner owner = MessageOwner::MainWindow;
    // The answer Return gives in a question box; No for a question whose Yes gives something away.
    MessageAnswer defaultAnswer = MessageAnswer::Yes;
};

class UserInterface {
public:
    virtual ~UserInterface() = default;
    virtual void showMessage(const Message& message) = 0;
    // Yes/No question box; true means Yes.
    virtual bool askYesNo(const Message& question) = 0;
    // Tak/Nie/Anuluj question box. Front ends without such a box answer No:
    // go on without the extra step the question offers.
    virtual MessageAnswer askYesNoCancel(const Message& /*question*/) { return MessageAnswer::No; }
    virtual void beep() = 0;
    // Lets the GUI repaint between exchanges of a long operation.
    virtual void processEvents() {}
};

// How a front end with message boxes shows what a procedure came to: its
// message, when it has one, with the caption and the owner of the window the
// procedure ran from; the information icon for a success, the warning icon
// for a failure.
inline void ShowOutcome(UserInterface& ui, const Outcome& outcome, const std::string& caption, MessageOwner owner) {
    if (outcome.message().empty()) return;
    ui.showMessage(
        Message{outcome.message(), caption, outcome.ok() ? MessageIcon::Information : MessageIcon::Warning, owner});
}

// Progress of a multi-row token operation (the progress window).
class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual void begin(uint32_t maximum) = 0;  // shown, position 0
    virtual void setPosition(uint32_t position) = 0;
    virtual void end() = 0;  // hidden
};

}  // namespace brevon
