#include "project/new_project.h"

#include "common/messages.h"

namespace brevon {

namespace {

// Exact match on the lowest ID byte: the properties belong to this one token.
constexpr uint8_t kExactIdMask = 0xFF;

void Release(const TokenLibraryTable& library, void*& handle) {
    if (handle != nullptr) library.BRVN_FreeToken(handle);
    handle = nullptr;
}

// Text for a status the reader gave up retrying. These classes are not errors
// to TokenStatusText, so it has no text for them; the session routines' own
// wording says what they mean, anything else is an unknown code to the user.
std::string GiveUpText(uint32_t status) {
    switch (status & ~0xFFu) {
        case kStatusAccess: return FormatMessage(MessageId::TokenAccess);
        case kStatusBusy: return FormatMessage(MessageId::TokenBusy);
        default: return FormatMessage(MessageId::StatusUnknown);
    }
}

}  // namespace

std::string NotCreatedMessage(const std::string& reason) {
    return reason + "\n" + FormatMessage(MessageId::ProjectNotCreated);
}

std::string ZeroIdMessage() { return NotCreatedMessage(FormatMessage(MessageId::ZeroRecipientId)); }

std::string SecondTokenMessage() {
    return NotCreatedMessage(FormatMessage(MessageId::SecondToken) + "\n" +
                             FormatMessage(MessageId::ConnectExactlyOneToken));
}

std::string TokenAccessErrorMessage(const std::string& statusText) {
    return NotCreatedMessage(FormatMessage(MessageId::TokenAccessError, statusText.c_str()));
}

Result CheckNewProjectId(uint32_t targetId) {
    return targetId == 0 ? Result::Fail(MessageId::ZeroRecipientId, ZeroIdMessage()) : Result::Ok();
}

void ApplyDefaultProperties(Project& project, uint32_t targetId) {
    project.setProperties(DefaultProperties(targetId));
    project.RebuildTables();
}

void ApplyDefaultProperties(ProjectModel& model, uint32_t targetId) {
    model.replaceProperties(DefaultProperties(targetId));
}

ResultOr<TokenProperties> ReadPropertiesFromToken(const TokenLibraryTable& library, uint32_t targetId) {
    uint32_t buffer[8] = {};
    uint32_t count = 8;
    void* handle = nullptr;

    // A status without bits above the low byte means a second token answered.
    uint32_t status = library.BRVN_FindToken(&handle, kFindTimeout, targetId, kExactIdMask, 1, &count, buffer);
    if (status < 0x100) {
        Release(library, handle);
        return Result::Fail(MessageId::SecondToken, SecondTokenMessage());
    }
    Release(library, handle);  // a library that wrote a handle anyway gets it back

    // Statuses that are not errors (busy, no access, ...) are retried, but
    // only so often: an endless retry would hang the program on a token that
    // another program keeps busy. After the last try the status is shown.
    for (int attempt = 1;; ++attempt) {
        count = 8;
        status = library.BRVN_FindToken(&handle, kFindTimeout, targetId, kExactIdMask, 0, &count, buffer);
        if (status == 0) break;
        Release(library, handle);
        if (const std::optional<std::string> text = TokenStatusText(status))
            return Result::Fail(MessageId::TokenAccessError, TokenAccessErrorMessage(*text));
        if (attempt >= kNewProjectReadTries)
            return Result::Fail(MessageId::TokenAccessError, TokenAccessErrorMessage(GiveUpText(status)));
    }

    TokenProperties props;
    const uint32_t filled = count < 8 ? count : 8;
    for (uint32_t i = 0; i < filled; ++i) props[i] = buffer[i];
    Release(library, handle);
    return props;
}

Result ReplaceProjectProperties(Project& project, const TokenProperties& props) {
    if (const Result sizes = CheckTableSizes(props); !sizes)
        return Result::Fail(sizes.code(), NotCreatedMessage(sizes.message()));
    project.setProperties(props);
    project.RebuildTables();
    return Result::Ok();
}

Result CreateNewProject(Project& project, NewProjectSource source, uint32_t targetId,
                        const TokenLibraryTable& library) {
    if (Result zeroId = CheckNewProjectId(targetId); !zeroId) return zeroId;
    TokenProperties props = DefaultProperties(targetId);
    if (source == NewProjectSource::Token) {
        ResultOr<TokenProperties> read = ReadPropertiesFromToken(library, targetId);
        if (!read) return read.result();
        props = *read;
    }
    return ReplaceProjectProperties(project, props);
}

}  // namespace brevon
