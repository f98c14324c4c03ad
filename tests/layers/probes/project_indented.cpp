// From a project source: a blank before the hash.
 #include "files/record_file.h"
