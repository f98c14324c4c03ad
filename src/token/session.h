#pragma once
#ifndef BREVON_LAYER_USES_TOKEN
#error "this target's layer may not use token/ (cmake/BrevonLayers.cmake)"
#endif
// The main window's secure session with a token: open (in the clear, with a
// table password chosen by rights), exchanges under the counter keystream and
// check field, close. Nothing is shown here: every failure comes back as an
// Outcome carrying the message the front end shows or the line records.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/outcome.h"
#include "token/exchange.h"
#include "token/library.h"
#include "token/random.h"

namespace brevon {

// The project's password table as the session sees it (the project model implements it).
class PasswordTableView {
public:
    virtual ~PasswordTableView() = default;
    virtual uint32_t OwnerID() const = 0;
    virtual uint32_t PasswordTableSize() const = 0;
    virtual void GetPassRow(uint8_t index, uint8_t key[16], uint8_t& config1, uint8_t& config2) const = 0;
};

// Everything a session routine reaches outside itself, passed in so tests can fix it.
struct SessionContext {
    const TokenLibraryTable& library;
    RandomSource& random;
    const PasswordTableView& passwords;
    std::function<uint32_t()> tickCount;  // empty: the platform tick counter
};

// The failure's statuses: the library's for a failure it reported, the
// reply's status byte for one the token refused.
Outcome WithStatuses(Outcome outcome, ExchangeFailure failure, const TokenSession& session);

// Lowest row with a right and without BRVNPC0_TOKEN; else lowest row with a right.
std::optional<uint8_t> ChooseSessionPassword(const PasswordTableView& passwords, uint8_t mask1, uint8_t mask2);

Outcome OpenTokenSession(SessionContext& ctx, TokenSession& session, uint8_t mask1, uint8_t mask2);
Outcome TokenExchange(SessionContext& ctx, TokenSession& session);
void CloseTokenSession(SessionContext& ctx, TokenSession& session);

}  // namespace brevon
