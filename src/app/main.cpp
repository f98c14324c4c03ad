// brevonedit: the Brevon token project editor. --version and --help (-h) are
// its own and need no display; a project file may be named; every other
// argument is left to Qt (-platform, -style, ...).
#include <cstdio>
#include <cstring>

#include "app/startup.h"
#include "common/version.h"
#include "platform/core_dumps.h"
#include "token/library.h"

namespace {

constexpr const char* kHelp =
    "usage: brevonedit [--version | -h | --help] [Qt options] [FILE.bvp]\n"
    "The Brevon token project editor (Polish user interface). FILE.bvp is loaded at\n"
    "start (its password is asked for). It loads the token library libbrevon.so\n"
    "through the dynamic linker's usual search and keeps its seed file\n"
    "BrevonConfigFile.bin in the current directory. Without the vendor's library,\n"
    "'brevon-sim-env brevonedit' runs it with the token simulator. See brevonedit(1).";

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("brevonedit %s\n%s\n", brevon::kBrevonVersion,
                        brevon::TokenLibraryVersionText(brevon::DefaultTokenLibrary()).c_str());
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::puts(kHelp);
            return 0;
        }
    }
    brevon::platform::DisableCoreDumps();
    return brevon::RunBrevonEdit(argc, argv);
}
