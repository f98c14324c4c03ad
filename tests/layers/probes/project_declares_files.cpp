// From a project source: no files/ header, the function declared by hand. It
// compiles; the symbol check must still see that the project layer needs
// something only files/ defines.
#include <string>
#include <string_view>

namespace brevon {
std::string Cp1250ToUtf8(std::string_view bytes);
}

std::string ProbeProjectReadsFiles() { return brevon::Cp1250ToUtf8("probe"); }
