// From a project source: what the project layer may use.
#include "../token/session.h"
#include <project/project.h>
#  include "common/result.h"
