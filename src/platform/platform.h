#pragma once
// Operating-system services the core needs, each behind one small function so
// tests can see exactly what the program relies on.
#include <cstddef>
#include <cstdint>
#include <string>

namespace brevon::platform {

// Milliseconds since boot as an unsigned 32-bit number; wraps like the original tick counter.
uint32_t TickCount();

// Fills the buffer from the operating system's random source; false if it could not.
bool OsRandom(void* buffer, size_t size);

// Zeroing that the compiler may not drop.
void SecureWipe(void* buffer, size_t size);

}  // namespace brevon::platform
