#pragma once
#ifndef BREVON_LAYER_USES_PLATFORM
#error "this target's layer may not use platform/ (cmake/BrevonLayers.cmake)"
#endif
// Echo off on a terminal while a secret is typed, and back on whatever ends
// or stops the program meanwhile: a Ctrl-C, Ctrl-\ or kill leaves the
// terminal as it was found, Ctrl-Z shows the shell a terminal that echoes
// (and turns echo off again when the program goes on).
namespace brevon::platform {

class EchoOff {
public:
    // Turns echo off on `fd` if it is a terminal; otherwise does nothing.
    explicit EchoOff(int fd);
    ~EchoOff();  // echo as it was, the signal handlers as they were
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

    bool active() const { return active_; }

private:
    bool active_ = false;
};

}  // namespace brevon::platform
