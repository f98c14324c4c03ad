#include "platform/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace brevon::platform {

namespace {

// One prompt at a time in a process; the handlers read only these.
volatile sig_atomic_t gActive = 0;
int gFd = -1;
termios gSaved{};
termios gQuiet{};

// Signals that end the program, and the stop that hands the terminal back to the shell.
constexpr int kEnding[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};
struct sigaction gOldEnding[sizeof kEnding / sizeof kEnding[0]];
struct sigaction gOldStop {};
struct sigaction gOldContinue {};

// tcsetattr is async-signal-safe; errno is kept for the code the signal interrupted.
void SetTerminal(const termios& mode) {
    const int saved = errno;
    (void)tcsetattr(gFd, TCSANOW, &mode);
    errno = saved;
}

void OnEnding(int sig) {
    if (gActive) SetTerminal(gSaved);
    // Die of the signal as if there were no handler, so the parent sees why.
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

void OnStop(int) {
    if (gActive) SetTerminal(gSaved);
    // Stop as the default action would; the program goes on from here after SIGCONT.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    struct sigaction mine {};
    sigaction(SIGTSTP, &dfl, &mine);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGTSTP);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    sigaction(SIGTSTP, &mine, nullptr);
    // Going on (or not stopped at all: an orphaned process group ignores the stop).
    if (gActive) SetTerminal(gQuiet);
}

void OnContinue(int) {
    if (gActive) SetTerminal(gQuiet);
}

void Install(int sig, void (*handler)(int), struct sigaction* old) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, old);
}

}  // namespace

EchoOff::EchoOff(int fd) {
    if (gActive || tcgetattr(fd, &gSaved) != 0) return;
    gFd = fd;
    gQuiet = gSaved;
    gQuiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Handlers first: a signal between the two steps finds the terminal as it was saved.
    for (size_t i = 0; i < sizeof kEnding / sizeof kEnding[0]; ++i) {
        struct sigaction current {};
        sigaction(kEnding[i], nullptr, &current);
        gOldEnding[i] = current;
        // A signal the program was told to ignore (nohup) stays ignored.
        if (current.sa_handler != SIG_IGN) Install(kEnding[i], OnEnding, nullptr);
    }
    Install(SIGTSTP, OnStop, &gOldStop);
    Install(SIGCONT, OnContinue, &gOldContinue);
    gActive = 1;
    if (tcsetattr(fd, TCSAFLUSH, &gQuiet) != 0) {
        gActive = 0;
        for (size_t i = 0; i < sizeof kEnding / sizeof kEnding[0]; ++i) sigaction(kEnding[i], &gOldEnding[i], nullptr);
        sigaction(SIGTSTP, &gOldStop, nullptr);
        sigaction(SIGCONT, &gOldContinue, nullptr);
        return;
    }
    active_ = true;
}

EchoOff::~EchoOff() {
    if (!active_) return;
    // No handler may run between giving the terminal back and putting the old handlers back.
    sigset_t all;
    sigset_t before;
    sigemptyset(&all);
    for (int sig : kEnding) sigaddset(&all, sig);
    sigaddset(&all, SIGTSTP);
    sigaddset(&all, SIGCONT);
    sigprocmask(SIG_BLOCK, &all, &before);
    gActive = 0;
    (void)tcsetattr(gFd, TCSAFLUSH, &gSaved);
    for (size_t i = 0; i < sizeof kEnding / sizeof kEnding[0]; ++i) sigaction(kEnding[i], &gOldEnding[i], nullptr);
    sigaction(SIGTSTP, &gOldStop, nullptr);
    sigaction(SIGCONT, &gOldContinue, nullptr);
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace brevon::platform
