// AES-128 per call as the program uses it: a fresh key schedule and one block,
// ours (dispatching, portable, AES instructions) beside OpenSSL's low-level
// AES_set_encrypt_key + AES_encrypt in the same run.
#include <benchmark/benchmark.h>
#include <openssl/aes.h>

#include <array>
#include <cstdint>

#include "cipher/aes.h"

namespace {

using BlockFn = void (*)(const uint8_t*, uint8_t*);

// Each call's output is the next call's input, as in the generator and the
// file chain, so the figure is the latency of one call.
template <BlockFn Fn>
void BM_Ours(benchmark::State& state) {
    std::array<uint8_t, 16> key{0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    std::array<uint8_t, 16> block{};
    for (auto _ : state) {
        Fn(key.data(), block.data());
        benchmark::DoNotOptimize(block);
        benchmark::ClobberMemory();
    }
}

void BM_OpenSslEncrypt(benchmark::State& state) {
    std::array<uint8_t, 16> key{0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    std::array<uint8_t, 16> block{};
    for (auto _ : state) {
        AES_KEY schedule;
        AES_set_encrypt_key(key.data(), 128, &schedule);
        AES_encrypt(block.data(), block.data(), &schedule);
        benchmark::DoNotOptimize(block);
        benchmark::ClobberMemory();
    }
}

void BM_OpenSslDecrypt(benchmark::State& state) {
    std::array<uint8_t, 16> key{0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    std::array<uint8_t, 16> block{};
    for (auto _ : state) {
        AES_KEY schedule;
        AES_set_decrypt_key(key.data(), 128, &schedule);
        AES_decrypt(block.data(), block.data(), &schedule);
        benchmark::DoNotOptimize(block);
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_OpenSslEncrypt);
BENCHMARK(BM_Ours<brevon::AesEncryptBlock>)->Name("BM_OursEncrypt/Dispatch");
BENCHMARK(BM_Ours<brevon::aes_detail::EncryptPortable>)->Name("BM_OursEncrypt/Portable");
BENCHMARK(BM_Ours<brevon::aes_detail::EncryptAesNi>)->Name("BM_OursEncrypt/AesNi");
BENCHMARK(BM_OpenSslDecrypt);
BENCHMARK(BM_Ours<brevon::AesDecryptBlock>)->Name("BM_OursDecrypt/Dispatch");
BENCHMARK(BM_Ours<brevon::aes_detail::DecryptPortable>)->Name("BM_OursDecrypt/Portable");
BENCHMARK(BM_Ours<brevon::aes_detail::DecryptAesNi>)->Name("BM_OursDecrypt/AesNi");

}  // namespace

BENCHMARK_MAIN();
