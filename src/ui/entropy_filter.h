#pragma once
#ifndef BREVON_LAYER_USES_UI
#error "this target's layer may not use ui/ (cmake/BrevonLayers.cmake)"
#endif
// Feeds the random generator's entropy pools from the keyboard and mouse
// events the application takes from the window system, before they are
// dispatched. It never consumes an event.
#include <QObject>
#include <cstdint>
#include <functional>
#include <optional>

class QEvent;

namespace brevon::ui {

// The ten event kinds, in the numbering of the pool sources (kind k feeds
// sources 3k, 3k+1, 3k+2).
enum class EntropyKind : uint8_t {
    KeyUp = 0,
    KeyDown = 1,
    MouseMove = 2,
    LeftDown = 3,
    LeftUp = 4,
    MiddleDown = 5,
    MiddleUp = 6,
    RightDown = 7,
    RightUp = 8,
    Wheel = 9,
};

// One event as the pools see it: the kind, its time stamp and two values that
// describe it (key code and modifiers; buttons and position as y << 16 | x).
struct EntropyEvent {
    EntropyKind kind;
    uint32_t timestamp;
    uint32_t first;
    uint32_t second;
};

// The event's entropy record, or nothing for events that are not fed.
std::optional<EntropyEvent> EntropyEventOf(const QEvent& event);

class EntropyFilter final : public QObject {
    Q_OBJECT
public:
    // sink: AddEntropyEvent of the program-wide generator.
    explicit EntropyFilter(std::function<void(uint8_t source, uint32_t value)> sink, QObject* parent = nullptr);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<void(uint8_t, uint32_t)> sink_;
};

}  // namespace brevon::ui
