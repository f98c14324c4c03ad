#pragma once
// Drives the running program as a person does: every click and key goes
// through the window system's delivery (QTest's QWindow overloads), so a
// window blocked by a modal dialog ignores it, and keys reach only the window
// that has the keyboard focus. A script of steps waits for what the person
// would wait for (a dialog coming up, a window going away) and then acts.
//
// Bounded in time: a step that is not ready within its limit fails the test
// and unwinds every event loop; should even that hang, a watchdog thread ends
// the process.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brevon::test {

// Ends the process when a test has not finished in time, whatever the GUI does.
class ProcessWatchdog {
public:
    explicit ProcessWatchdog(std::chrono::seconds limit) {
        thread_ = std::thread([this, limit] {
            std::unique_lock lock(mutex_);
            if (!cv_.wait_for(lock, limit, [this] { return finished_; })) {
                std::fprintf(stderr, "watchdog: the GUI test did not end within %lld s\n",
                             static_cast<long long>(limit.count()));
                std::fflush(stderr);
                std::_Exit(3);
            }
        });
    }
    ~ProcessWatchdog() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    ProcessWatchdog(const ProcessWatchdog&) = delete;
    ProcessWatchdog& operator=(const ProcessWatchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool finished_ = false;
    std::thread thread_;
};

// A caption without its accelerator marks, as the person reads it.
inline QString Plain(QString text) { return text.remove(u'&'); }

// The window a person's keys go to.
inline QWindow* KeyboardWindow() { return QGuiApplication::focusWindow(); }

// The dialog or message box that currently blocks the others, if any.
inline QWidget* ModalWindow() { return QApplication::activeModalWidget(); }
inline bool ModalIs(const char* objectName) {
    QWidget* w = ModalWindow();
    return w && w->isVisible() && w->objectName() == QLatin1String(objectName);
}
inline QMessageBox* ModalBox() { return qobject_cast<QMessageBox*>(ModalWindow()); }
inline bool BoxShows(const QString& text) {
    QMessageBox* box = ModalBox();
    return box && box->isVisible() && box->text().contains(text);
}

// A left click on the middle of a widget, delivered to its window.
inline void ClickThroughWindow(QWidget* widget) {
    QWidget* top = widget->window();
    QWindow* window = top->windowHandle();
    if (!window) {
        ADD_FAILURE() << "no window for " << widget->objectName().toStdString();
        return;
    }
    QTest::mouseClick(window, Qt::LeftButton, {}, widget->mapTo(top, widget->rect().center()));
}

// A key on the window that has the keyboard focus.
inline void PressKey(Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
    QWindow* window = KeyboardWindow();
    if (!window) {
        ADD_FAILURE() << "no window has the keyboard focus";
        return;
    }
    QTest::keyClick(window, key, modifiers);
}

// Plain ASCII typed into the window that has the keyboard focus.
inline void TypeKeys(const char* text) {
    for (const char* p = text; *p; ++p) {
        QWindow* window = KeyboardWindow();
        if (!window) {
            ADD_FAILURE() << "no window has the keyboard focus";
            return;
        }
        QTest::keyClick(window, *p);
    }
}

// The button of the modal message box with this caption.
inline QAbstractButton* BoxButton(const QString& caption) {
    if (QMessageBox* box = ModalBox())
        for (QAbstractButton* b : box->buttons())
            if (Plain(b->text()) == caption) return b;
    return nullptr;
}

class WindowDriver final : public QObject {
public:
    using Ready = std::function<bool()>;
    using Action = std::function<void()>;

    explicit WindowDriver(std::chrono::milliseconds stepLimit = std::chrono::seconds(10)) : stepLimit_(stepLimit) {
        timer_.setInterval(15);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
    }

    // When `ready` holds, `act` runs (it may open a modal dialog and not
    // return until that closes; the script goes on meanwhile).
    void then(std::string what, Ready ready, Action act) {
        steps_.push_back(Step{std::move(what), std::move(ready), std::move(act)});
    }
    // A check at this point of the script; it waits like any other step.
    void expect(std::string what, Ready ready) { then(std::move(what), std::move(ready), [] {}); }

    // A modal dialog (by object name) is up and has the keyboard.
    void whenModal(const char* objectName, Action act) {
        then(std::string("dialog ") + objectName, [objectName] { return ModalIs(objectName) && KeyboardWindow() == ModalWindow()->windowHandle(); },
             std::move(act));
    }
    // A message box with this text is up; its button `button` is clicked.
    void answerBox(const QString& text, const QString& button) {
        then("message box \"" + text.toStdString() + "\" answered " + button.toStdString(),
             [text] { return BoxShows(text); },
             [button] {
                 if (QAbstractButton* b = BoxButton(button))
                     ClickThroughWindow(b);
                 else
                     ADD_FAILURE() << "no button " << button.toStdString();
             });
    }

    void start() {
        began_ = std::chrono::steady_clock::now();
        timer_.start();
    }
    bool finished() const { return steps_.empty() && !failed_; }
    const std::string& stuckAt() const { return stuckAt_; }

private:
    struct Step {
        std::string what;
        Ready ready;
        Action act;
    };

    // What a window manager does on the offscreen platform, which has none: a
    // window that comes up gets the keyboard; when the window with the
    // keyboard goes, the last one shown before it gets it. Whether the
    // window then takes input is Qt's modality, not this.
    void manageWindows() {
        std::vector<QWindow*> visible;
        for (QWindow* w : QGuiApplication::topLevelWindows())
            if (w->isVisible() && w->type() != Qt::Popup && w->type() != Qt::ToolTip) visible.push_back(w);
        std::erase_if(stack_, [&visible](const QPointer<QWindow>& w) {
            return !w || std::find(visible.begin(), visible.end(), w.data()) == visible.end();
        });
        for (QWindow* w : visible) {
            if (std::find(stack_.begin(), stack_.end(), w) != stack_.end()) continue;
            stack_.push_back(w);
            w->requestActivate();
        }
        QWindow* focus = QGuiApplication::focusWindow();
        if ((!focus || !focus->isVisible()) && !stack_.empty()) stack_.back()->requestActivate();
    }

    static int LoopLevel() { return QThread::currentThread()->loopLevel(); }

    void tick() {
        manageWindows();
        if (steps_.empty() || dispatching_) return;
        const auto now = std::chrono::steady_clock::now();
        if (!headSince_) headSince_ = now;
        // The person waits while the last action still works (its events may
        // be pumped meanwhile), and goes on once it waits in a window's loop.
        const bool busy = !running_.empty() && LoopLevel() <= running_.back();
        if (!busy && steps_.front().ready()) {
            Step step = std::move(steps_.front());
            steps_.pop_front();
            headSince_.reset();
            // Run from a fresh call so this timer keeps ticking inside any
            // modal loop the action enters.
            dispatching_ = true;
            QTimer::singleShot(0, this, [this, act = std::move(step.act)] {
                dispatching_ = false;
                running_.push_back(LoopLevel());
                act();
                running_.pop_back();
            });
            return;
        }
        if (now - *headSince_ > stepLimit_) fail(steps_.front().what);
    }

    void fail(const std::string& what) {
        failed_ = true;
        stuckAt_ = what;
        QString windows;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible())
                windows += QStringLiteral(" [%1 %2%3]")
                               .arg(QString::fromLatin1(w->metaObject()->className()), w->objectName(),
                                    w == ModalWindow() ? QStringLiteral(" modal") : QString());
        if (const QMessageBox* box = ModalBox()) windows += QStringLiteral("\nmessage box: ") + box->text();
        const QWindow* keys = KeyboardWindow();
        ADD_FAILURE() << "stuck waiting for: " << what << "\nvisible:" << windows.toStdString()
                      << "\nkeyboard focus: " << (keys ? keys->objectName().toStdString() : std::string("none"));
        steps_.clear();
        timer_.stop();
        // Leaves every running event loop; later ones return at once.
        QCoreApplication::exit(1);
    }

    std::deque<Step> steps_;
    std::vector<QPointer<QWindow>> stack_;  // shown top-level windows, oldest first
    std::vector<int> running_;              // loop level at the start of each running action
    QTimer timer_;
    std::chrono::milliseconds stepLimit_;
    std::chrono::steady_clock::time_point began_;
    std::optional<std::chrono::steady_clock::time_point> headSince_;
    bool dispatching_ = false;
    bool failed_ = false;
    std::string stuckAt_;
};

}  // namespace brevon::test
