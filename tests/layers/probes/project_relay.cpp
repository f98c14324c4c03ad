// From a project source: through a header of another kind.
#include "relay.hpp"
