// From a project source: blanks after the hash.
#  include "files/record_file.h"
