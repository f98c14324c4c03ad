// Runs the program's own library binding in a fresh process, so each test can
// pick the library through LD_LIBRARY_PATH as a user would, and prints what
// happened for the test to compare.
#include <cstdio>

#include "token/library.h"

int main() {
    using namespace brevon;
    TokenLibraryTable& table = DefaultTokenLibrary();

    const Result check = CheckTokenLibrary(table);
    std::printf("check=%s\n", check ? "ok" : check.message().c_str());
    std::printf("bind=%04X\n", static_cast<unsigned>(BindTokenLibrary()));

    const auto bound = BoundTokenEntryPoints();
    std::printf("slots=");
    for (bool b : bound) std::putchar(b ? 'L' : 'B');
    std::printf("\n");

    uint8_t block[16] = {};
    uint32_t counter = 0;
    std::printf("free=%04X\n", static_cast<unsigned>(table.BRVN_FreeToken(nullptr)));
    std::printf("talk=%04X\n", static_cast<unsigned>(table.BRVN_Talk(nullptr, 10, 0, block, block, &counter, block, block)));
    std::printf("end=%04X\n", static_cast<unsigned>(table.BRVN_EndSession(nullptr)));
    return 0;
}
