#pragma once
#ifndef BREVON_LAYER_USES_TOKEN
#error "this target's layer may not use token/ (cmake/BrevonLayers.cmake)"
#endif
// The program-wide random generator: two AES keys, a 128-bit counter and 32
// entropy pools fed by keyboard and mouse events, carried between runs in a
// 64-byte seed file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace brevon {

// Where session blocks, salts and IVs come from; tests substitute a fixed source.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual void GenerateRandomBlock(uint8_t out[16]) = 0;
};

class RandomGenerator final : public RandomSource {
public:
    RandomGenerator() = default;
    ~RandomGenerator() override;
    RandomGenerator(const RandomGenerator&) = delete;
    RandomGenerator& operator=(const RandomGenerator&) = delete;

    void AddEntropyEvent(uint8_t source, uint32_t value);
    void GenerateRandomBlock(uint8_t out[16]) override;
    void LoadGeneratorSeed(uint8_t seed[64]);  // changes the seed in place
    void MakeGeneratorSeed(uint8_t seed[64]);

    // Seeds straight from the operating system (the CLI keeps no seed file).
    bool SeedFromOs();
    // XORs 48 fresh bytes into key1, key2 and the counter: whatever a seed
    // set, the state is then no better known than these bytes.
    void StirIn(const uint8_t extra[48]);

private:
    friend struct RandomGeneratorProbe;  // the tests' view inside (tests/support/random_probe.h)
    std::array<uint8_t, 16> key1_{};
    std::array<uint8_t, 16> key2_{};
    std::array<uint8_t, 16> counter_{};  // least significant byte first
    std::array<std::array<uint8_t, 16>, 32> pools_{};
    std::array<uint8_t, 256> poolCursor_{};
    std::array<uint32_t, 32> eventCount_{};
};

inline constexpr const char* kSeedFileName = "BrevonConfigFile.bin";

// Where start-up takes the operating system's random bytes; tests pass a fixed one.
using OsRandomSource = bool (*)(void* buffer, size_t size);

// Generator start-up and shutdown of the GUI program. The seed buffer lives in
// the caller for the whole run. Start-up fills it from the OS random source
// (not tick bytes), lets a seed file override as far as it reaches, seeds the
// generator, stirs in fresh bytes from the OS random source (the file adds to
// the state, it never sets it alone) and writes a fresh seed back. A seed file
// owned by another user or writable by group or others is not read (the
// debug log says so). Failures are silent by design.
void GeneratorStartup(RandomGenerator& generator, std::array<uint8_t, 64>& seedBuffer,
                      const std::string& seedPath = kSeedFileName, OsRandomSource osRandom = nullptr);
void GeneratorShutdown(RandomGenerator& generator, std::array<uint8_t, 64>& seedBuffer,
                       const std::string& seedPath = kSeedFileName);

}  // namespace brevon
