#include "project/project_document.h"

#include <algorithm>
#include <filesystem>

#include "platform/platform.h"

namespace brevon {
namespace {

// 64-bit FNV-1a: enough to tell an edited project from a saved one.
constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

void Mix(uint64_t& h, const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= kFnvPrime;
    }
}

}  // namespace

ProjectDocument::ProjectDocument(Project& project) : project_(project) {
    cleanFingerprint_ = fingerprint();
    // The editors write cells directly, the row writers and rebuilds through
    // the project: both are followed.
    project_.onContentChanged = [this] { cellsChanged(); };
    for (TextGrid* grid : {&project_.passGrid, &project_.memGrid, &project_.cntGrid})
        grid->onCellsChanged = [this] { cellsChanged(); };
}

ProjectDocument::~ProjectDocument() {
    project_.onContentChanged = nullptr;
    for (TextGrid* grid : {&project_.passGrid, &project_.memGrid, &project_.cntGrid}) grid->onCellsChanged = nullptr;
}

void ProjectDocument::cellsChanged() {
    if (!onDirty) {
        contentChanged();
        return;
    }
    if (dirty_) return;
    dirty_ = true;
    onDirty();
}

void ProjectDocument::setFileName(const std::string& fileName) {
    if (fileName == fileName_) return;
    fileName_ = fileName;
    changed();
}

void ProjectDocument::markSaved(const std::string& fileName) {
    dirty_ = false;
    fileName_ = fileName;
    cleanFingerprint_ = fingerprint();
    modified_ = false;
    changed();
}

void ProjectDocument::markLoaded(const std::string& fileName) { markSaved(fileName); }

void ProjectDocument::setStatus(std::string text) {
    status_ = std::move(text);
    changed();
}

std::string ProjectDocument::title(const std::string& applicationTitle) const {
    if (!project_.exists() && fileName_.empty()) return applicationTitle;
    const std::string name =
        fileName_.empty() ? std::string("nowy projekt") : std::filesystem::path(fileName_).filename().string();
    return applicationTitle + " - " + name + (modified_ ? "*" : "");
}

void ProjectDocument::contentChanged() {
    dirty_ = false;
    const bool now = fingerprint() != cleanFingerprint_;
    if (now == modified_) return;
    modified_ = now;
    changed();
}

uint64_t ProjectDocument::fingerprint() const {
    // The values a project file would hold, not the cell texts: a text the
    // editors only reformat is no change.
    uint64_t h = kFnvOffset;
    const TokenProperties& props = project_.properties;
    for (size_t i = 0; i < 8; ++i) {
        const uint32_t v = props[i];
        Mix(h, &v, sizeof v);
    }
    uint8_t block[16];
    uint8_t a = 0;
    uint8_t b = 0;
    for (uint32_t i = 0; i < std::min(props.PasswordTableSize, kMaxTableEntries); ++i) {
        project_.GetPassRow(static_cast<uint8_t>(i), block, a, b);
        Mix(h, block, sizeof block);
        Mix(h, &a, 1);
        Mix(h, &b, 1);
    }
    for (uint32_t i = 0; i < std::min(props.NVMemorySize, kMaxTableEntries); ++i) {
        project_.GetMemRow(static_cast<uint8_t>(i), block, a);
        Mix(h, block, sizeof block);
        Mix(h, &a, 1);
    }
    platform::SecureWipe(block, sizeof block);
    for (uint32_t i = 0; i < std::min(props.CounterTableSize, kMaxTableEntries); ++i) {
        uint32_t value = 0;
        project_.GetCntRow(static_cast<uint8_t>(i), value, a, b);
        Mix(h, &value, sizeof value);
        Mix(h, &a, 1);
        Mix(h, &b, 1);
    }
    return h;
}

void ProjectDocument::changed() {
    if (onChanged) onChanged();
}

std::string CountText(uint32_t n, const char* one, const char* few, const char* many) {
    const uint32_t tens = n % 100;
    const uint32_t units = n % 10;
    const char* word = n == 1                                          ? one
                       : (units >= 2 && units <= 4 && (tens < 12 || tens > 14)) ? few
                                                                       : many;
    return std::to_string(n) + " " + word;
}

}  // namespace brevon
