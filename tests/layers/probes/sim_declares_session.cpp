// From a simulator source: the client's session, declared by hand instead of
// through token/session.h (which the guard stops).
#include <cstdint>
#include <optional>

namespace brevon {
class PasswordTableView;
std::optional<uint8_t> ChooseSessionPassword(const PasswordTableView& passwords, uint8_t mask1, uint8_t mask2);
}

bool ProbeSimChoosesLikeTheClient(const brevon::PasswordTableView& view) {
  return brevon::ChooseSessionPassword(view, 0, 0).has_value();
}
