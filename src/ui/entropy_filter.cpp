/*
 * Turns keyboard and mouse events into numbers for the random generator. The filter picks up an
 * event at window level, EntropyEventOf packs it into a kind and three values, and the sink
 * receives the values one by one, each under its own source number. Events of other types yield no
 * record and never reach the sink. The filter keeps no state between events and returns false, so
 * delivery goes on as usual.
 */
#include "ui/entropy_filter.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

namespace brevon::ui {
namespace {

// Coordinates go through int because converting a negative double straight to unsigned is
// undefined. The masks keep a negative x out of y's half: x = -1, y = 2 gives 0x0002FFFF.
uint32_t PackPosition(QPointF position) {
    const auto x = static_cast<uint32_t>(static_cast<int>(position.x())) & 0xFFFFu;
    const auto y = static_cast<uint32_t>(static_cast<int>(position.y())) & 0xFFFFu;
    return y << 16 | x;
}

std::optional<EntropyKind> ButtonKind(const QMouseEvent& event, bool press) {
    switch (event.button()) {
        case Qt::LeftButton: return press ? EntropyKind::LeftDown : EntropyKind::LeftUp;
        case Qt::MiddleButton: return press ? EntropyKind::MiddleDown : EntropyKind::MiddleUp;
        case Qt::RightButton: return press ? EntropyKind::RightDown : EntropyKind::RightUp;
        // Extra buttons, such as back and forward, have no kind of their own and give no record.
        default: return std::nullopt;
    }
}

// Keeps the low 32 bits of Qt's 64-bit time stamp, the part that changes from event to event.
uint32_t Stamp(const QInputEvent& event) { return static_cast<uint32_t>(event.timestamp()); }

}  // namespace

std::optional<EntropyEvent> EntropyEventOf(const QEvent& event) {
    switch (event.type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease: {
            const auto& key = static_cast<const QKeyEvent&>(event);
            const auto kind = event.type() == QEvent::KeyPress ? EntropyKind::KeyDown : EntropyKind::KeyUp;
            // The shift binds tighter than ^, so scan code 0x1E with Shift (0x02000000) gives
            // 0x021E0000.
            return EntropyEvent{kind, Stamp(key), static_cast<uint32_t>(key.key()),
                                key.nativeScanCode() << 16 ^ static_cast<uint32_t>(key.modifiers().toInt())};
        }
        case QEvent::MouseMove: {
            const auto& mouse = static_cast<const QMouseEvent&>(event);
            return EntropyEvent{EntropyKind::MouseMove, Stamp(mouse), static_cast<uint32_t>(mouse.buttons().toInt()),
                                PackPosition(mouse.position())};
        }
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease: {
            const auto& mouse = static_cast<const QMouseEvent&>(event);
            const auto kind = ButtonKind(mouse, event.type() != QEvent::MouseButtonRelease);
            if (!kind) return std::nullopt;
            return EntropyEvent{*kind, Stamp(mouse), static_cast<uint32_t>(mouse.buttons().toInt()),
                                PackPosition(mouse.position())};
        }
        case QEvent::Wheel: {
            const auto& wheel = static_cast<const QWheelEvent&>(event);
            // Scrolling back gives a negative delta: -120 becomes 0xFF88, which then fills the
            // upper half above the button bits.
            const auto delta = static_cast<uint32_t>(wheel.angleDelta().y()) & 0xFFFFu;
            return EntropyEvent{EntropyKind::Wheel, Stamp(wheel),
                                delta << 16 | (static_cast<uint32_t>(wheel.buttons().toInt()) & 0xFFFFu),
                                PackPosition(wheel.globalPosition())};
        }
        default: return std::nullopt;
    }
}

EntropyFilter::EntropyFilter(std::function<void(uint8_t, uint32_t)> sink, QObject* parent)
    : QObject(parent), sink_(std::move(sink)) {}

bool EntropyFilter::eventFilter(QObject* watched, QEvent* event) {
    // Input arrives at a window first and is then passed on to its widgets;
    // only the window's copy stands for the event taken from the queue.
    if (watched->isWindowType()) {
        if (const auto e = EntropyEventOf(*event)) {
            // The wheel, kind 9, feeds sources 27, 28 and 29, the highest numbers used here.
            const auto k = static_cast<uint8_t>(e->kind);
            sink_(static_cast<uint8_t>(3 * k), e->timestamp);
            sink_(static_cast<uint8_t>(3 * k + 1), e->first);
            sink_(static_cast<uint8_t>(3 * k + 2), e->second);
        }
    }
    return false;
}

}  // namespace brevon::ui
