// From a project source: angle brackets.
#include <files/record_file.h>
