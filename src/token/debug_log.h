#pragma once
#ifndef BREVON_LAYER_USES_TOKEN
#error "this target's layer may not use token/ (cmake/BrevonLayers.cmake)"
#endif
// The opt-in debug log: one line on stderr per token library call, saying
// which entry point, which opcode and row, and what the library and the token
// answered. It never carries key material, request or reply data blocks,
// session keys or file passwords: only the numbers that say what happened.
// On with BREVON_DEBUG=1 in the environment, or when a program turns it on
// (brevonctl --verbose).
#include <cstdint>
#include <optional>
#include <string>

namespace brevon {

void EnableDebugLog(bool on);

// "brevon-debug: <text>": a decision taken without a word to the user (a file
// not used, and why). Never a secret.
void LogNote(const std::string& text);

// "BRVN_StartSession status=0x0000"; position only for the search.
void LogLibraryCall(const char* function, uint32_t status, std::optional<uint8_t> position = std::nullopt);
// "bind libbrevon.so failed: REASON": the dynamic linker's reason why the
// library or one of its entry points could not be bound.
void LogLibraryBindFailure(const char* library, const char* reason);
// "BRVN_Talk MemRead index=5 status=0x0000 reply=0x00"; the reply status byte
// only where it could be read (a reply the keystream has been removed from).
void LogTalk(uint8_t opcode, uint8_t index, uint32_t status, std::optional<uint8_t> replyStatus);

}  // namespace brevon
