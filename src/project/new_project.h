#pragma once
#ifndef BREVON_LAYER_USES_PROJECT
#error "this target's layer may not use project/ (cmake/BrevonLayers.cmake)"
#endif
// The New project flow without its dialog: the recipient-ID check, the
// default properties, the properties read from the one connected token, and
// the size check before the project is replaced. Shared by the GUI and brevonctl.
#include <cstdint>
#include <string>

#include "common/result.h"
#include "project/project.h"
#include "project/project_model.h"
#include "token/library.h"

namespace brevon {

// The message, then "Projekt nie zostanie utworzony!" on a line of its own.
std::string NotCreatedMessage(const std::string& reason);
// A recipient ID of zero refused.
std::string ZeroIdMessage();
// More than one token answered the search for the properties.
std::string SecondTokenMessage();

// How often the read is tried while the library answers with a status that is
// not counted as an error (busy, access, ...) before that status is shown.
inline constexpr int kNewProjectReadTries = 10;

// "Błąd dostępu do Brevonu:" + text, not created.
std::string TokenAccessErrorMessage(const std::string& statusText);

// Ok for a usable recipient ID, else ZeroRecipientId with ZeroIdMessage().
Result CheckNewProjectId(uint32_t targetId);

// Replaces the properties with the defaults for targetId and rebuilds the
// tables; on a model, its observers hear of it as of any rebuild.
void ApplyDefaultProperties(Project& project, uint32_t targetId);
void ApplyDefaultProperties(ProjectModel& model, uint32_t targetId);

// Reads the eight properties of the one token with recipient ID targetId.
// A failure's message is the whole text for the operator's warning box; the
// token handle is released on every path.
ResultOr<TokenProperties> ReadPropertiesFromToken(const TokenLibraryTable& library, uint32_t targetId);

// Takes new properties over unless a table is too large for the codecs: then
// the failure says so and the project stays as it was.
Result ReplaceProjectProperties(Project& project, const TokenProperties& props);

enum class NewProjectSource { Defaults, Token };

// The whole flow after the dialog: zero-ID check, properties from the chosen
// source, size check, RebuildTables. Ok when the project was replaced; a
// failure's message is for the main window's warning box.
// `library` is only used for NewProjectSource::Token.
Result CreateNewProject(Project& project, NewProjectSource source, uint32_t targetId, const TokenLibraryTable& library);

}  // namespace brevon
