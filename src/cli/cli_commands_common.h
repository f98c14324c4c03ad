#pragma once
#ifndef BREVON_LAYER_USES_CLI
#error "this target's layer may not use cli/ (cmake/BrevonLayers.cmake)"
#endif
// What every command file of brevonctl and brevonctl-sim uses: its words as
// read against the table, the output, secrets, the text parsers and the
// shared start of a project command.
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/command_table.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/project_command.h"
#include "cli/secret_input.h"
#include "cli/text_parse.h"
#include "common/messages.h"
#include "common/result.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/secure.h"
