#pragma once
#ifndef BREVON_LAYER_USES_PROJECT
#error "this target's layer may not use project/ (cmake/BrevonLayers.cmake)"
#endif
// The project's password table as a secure session reads it: the token layer
// sees this small read-only view, never the project itself.
#include "project/project.h"
#include "token/session.h"

namespace brevon {

class ProjectPasswords final : public PasswordTableView {
public:
    explicit ProjectPasswords(const Project& project) : project_(project) {}
    uint32_t OwnerID() const override { return project_.properties().OwnerID; }
    uint32_t PasswordTableSize() const override { return project_.properties().PasswordTableSize; }
    void GetPassRow(uint8_t index, uint8_t key[16], uint8_t& config1, uint8_t& config2) const override {
        project_.GetPassRow(index, key, config1, config2);
    }

private:
    const Project& project_;
};

}  // namespace brevon
