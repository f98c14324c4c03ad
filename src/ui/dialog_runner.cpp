/*
 * Blocks the caller in a local event loop until polling finds the window hidden; the window must
 * outlive the wait.
 */
#include "ui/dialog_runner.h"

#include <QEventLoop>
#include <QTimer>

namespace brevon::ui {

void ModalDialogRunner::waitWhileVisible(QWidget& window) {
    if (!window.isVisible()) return;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (!window.isVisible()) loop.quit();
    });
    poll.start(100);
    loop.exec();
}

}  // namespace brevon::ui
