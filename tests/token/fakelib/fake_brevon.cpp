// A stand-in token library for the binding tests. Compile-time switches drop
// entry points or change the version so each build covers one refusal.
#include <cstdint>

#ifndef FAKE_VERSION
#define FAKE_VERSION 2
#endif

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_EXPORT uint32_t BRVN_GetVersion(uint32_t* a, uint32_t* b, uint32_t* c) {
    *a = 7;
    *b = 9;
    *c = FAKE_VERSION;
    return 0;
}

#ifndef FAKE_WITHOUT_FIND_TOKEN
FAKE_EXPORT uint32_t BRVN_FindToken(void** handle, uint32_t, uint32_t, uint8_t, uint8_t, uint32_t*, uint32_t*) {
    *handle = nullptr;
    return 0x600;
}
#endif

FAKE_EXPORT uint32_t BRVN_FreeToken(void*) { return 0x41; }
FAKE_EXPORT uint32_t BRVN_StartSession(void*, uint32_t) { return 0x42; }
FAKE_EXPORT uint32_t BRVN_Talk(void*, uint32_t, uint32_t, const uint8_t*, const uint8_t*, uint32_t*, uint8_t*,
                               uint8_t*) {
    return 0x43;
}

#ifndef FAKE_WITHOUT_END_SESSION
FAKE_EXPORT uint32_t BRVN_EndSession(void*) { return 0x44; }
#endif
