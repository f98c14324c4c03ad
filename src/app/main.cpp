// brevonedit: the Brevon token project editor. The command line is not used.
#include "app/startup.h"

int main(int argc, char** argv) { return brevon::RunBrevonEdit(argc, argv); }
