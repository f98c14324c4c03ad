// From a project source: a path relative to src/project/.
#include "../files/record_file.h"
