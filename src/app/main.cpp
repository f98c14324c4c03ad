// brevonedit: the Brevon token project editor. The command line is not used.
#include "app/startup.h"
#include "platform/core_dumps.h"

int main(int argc, char** argv) {
    brevon::platform::DisableCoreDumps();
    return brevon::RunBrevonEdit(argc, argv);
}
