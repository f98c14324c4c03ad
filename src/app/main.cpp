// brevonedit: the Brevon token project editor. Only --version and --help are
// its own; every other argument is left to Qt (-platform, -style, ...).
#include <cstdio>
#include <cstring>

#include "app/startup.h"
#include "common/version.h"
#include "platform/core_dumps.h"
#include "token/library.h"

namespace {

constexpr const char* kHelp =
    "usage: brevonedit [--version | --help] [Qt options]\n"
    "The Brevon token project editor (Polish user interface). It loads the token\n"
    "library libbrevon.so through the dynamic linker's usual search and keeps its\n"
    "seed file BrevonConfigFile.bin in the current directory. See brevonedit(1).";

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("brevonedit %s\n%s\n", brevon::kBrevonVersion,
                        brevon::TokenLibraryVersionText(brevon::DefaultTokenLibrary()).c_str());
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0) {
            std::puts(kHelp);
            return 0;
        }
    }
    brevon::platform::DisableCoreDumps();
    return brevon::RunBrevonEdit(argc, argv);
}
