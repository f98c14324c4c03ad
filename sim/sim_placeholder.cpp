// Placeholder so the library exists before the simulator lands.
#include <cstdint>
extern "C" __attribute__((visibility("default"))) uint32_t BRVN_GetVersion(uint32_t*, uint32_t*, uint32_t*) { return 0xFF00; }
