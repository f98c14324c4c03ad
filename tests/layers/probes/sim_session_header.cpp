// From a simulator source: the client's session header is not the frame the
// simulator shares.
#include "token/session.h"
