#pragma once
// Passes the include on under another name.
#include "files/record_file.h"
