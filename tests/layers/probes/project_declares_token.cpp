// From a project source: a token/ function declared by hand. The project
// layer may use token/, so the symbol check lets it through.
#include <cstdint>
#include <optional>

namespace brevon {
class PasswordTableView;
std::optional<uint8_t> ChooseSessionPassword(const PasswordTableView& passwords, uint8_t mask1, uint8_t mask2);
}

bool ProbeProjectChoosesAPassword(const brevon::PasswordTableView& view) {
  return brevon::ChooseSessionPassword(view, 0, 0).has_value();
}
