// DAVE media frame cost: what end-to-end encryption adds to each 20 ms Opus
// frame on the receive path (and the send path).
//
// AesGcmOpen (the anchor, run first): one AES-128-GCM open of the same frame
// with OpenSSL and a context kept between frames. The decryption benchmarks
// report times_aes_open, their ratio to it (the goal is at most 1.3 for the
// current and the previous epoch alike), and allocs_per_frame (the goal is
// none).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "discord_client/dave/frame_crypto.hpp"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

// Every allocation of the program is counted.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using discord_client::dave::Bytes;
using discord_client::dave::Clock;
using discord_client::dave::FrameDecryptor;
using discord_client::dave::FrameEncryptor;
using discord_client::dave::KeyRatchet;

Bytes base_secret(uint8_t seed) {
  Bytes b(16);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i);
  return b;
}

// 20 ms of Opus at 64 kbit/s.
Bytes opus_frame() {
  Bytes f(160);
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 13);
  return f;
}

std::vector<Bytes> encrypted_frames(size_t n, uint8_t seed) {
  FrameEncryptor enc;
  enc.set_ratchet(std::make_shared<KeyRatchet>(base_secret(seed)));
  Bytes frame = opus_frame();
  std::vector<Bytes> out(n);
  auto now = Clock::now();
  for (auto& o : out) enc.encrypt(frame.data(), frame.size(), o, now);
  return out;
}

double g_open_ns = 0;

double ns_since(std::chrono::steady_clock::time_point t0, benchmark::State& state) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
         static_cast<double>(std::max<int64_t>(1, state.iterations()));
}

// The anchor: the frame's ciphertext and 8-byte tag opened with OpenSSL alone.
void BM_AesGcmOpen(benchmark::State& state) {
  Bytes key = base_secret(9), frame = opus_frame(), sealed(frame.size()), plain(frame.size());
  uint8_t iv[12] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, tag[16];
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(enc, EVP_aes_128_gcm(), nullptr, key.data(), iv);
  EVP_EncryptUpdate(enc, sealed.data(), &n, frame.data(), static_cast<int>(frame.size()));
  EVP_EncryptFinal_ex(enc, sealed.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_DecryptInit_ex(dec, EVP_aes_128_gcm(), nullptr, key.data(), nullptr);
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    bool ok =
        EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv) &&
        EVP_DecryptUpdate(dec, plain.data(), &n, sealed.data(), static_cast<int>(sealed.size())) &&
        EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 8, tag) &&
        EVP_DecryptFinal_ex(dec, plain.data() + n, &n) == 1;
    if (!ok) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain.data());
  }
  g_open_ns = ns_since(t0, state);
  state.counters["ns_per_frame"] = g_open_ns;
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
}
BENCHMARK(BM_AesGcmOpen);

// Decrypts frames under seed 1 with the decryptor `make` gives, and reports
// the ratio to the anchor and the allocations per frame.
template <typename Make>
void decrypt_frames(benchmark::State& state, Make make) {
  auto frames = encrypted_frames(1 << 16, 1);
  auto now = Clock::now();
  FrameDecryptor dec = make(now);
  Bytes out;
  size_t i = 0;
  // One frame first, so that the keys of the generation are made.
  (void)dec.decrypt(frames[i].data(), frames[i].size(), out, now);
  ++i;
  double paused_ns = 0;
  uint64_t paused_allocs = 0;
  const uint64_t allocs0 = g_allocations.load();
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (i == frames.size()) {
      state.PauseTiming();
      auto p0 = std::chrono::steady_clock::now();
      uint64_t a0 = g_allocations.load();
      dec = make(now);
      (void)dec.decrypt(frames[0].data(), frames[0].size(), out, now);
      i = 1;
      paused_allocs += g_allocations.load() - a0;
      paused_ns +=
          std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - p0).count();
      state.ResumeTiming();
    }
    auto r = dec.decrypt(frames[i].data(), frames[i].size(), out, now);
    if (r != FrameDecryptor::Outcome::decrypted) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(out.data());
    ++i;
  }
  const double iterations = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  const double ns = ns_since(t0, state) - paused_ns / iterations;
  state.counters["ns_per_frame"] = ns;
  state.counters["allocs_per_frame"] =
      static_cast<double>(g_allocations.load() - allocs0 - paused_allocs) / iterations;
  if (g_open_ns > 0) state.counters["times_aes_open"] = ns / g_open_ns;
  state.SetItemsProcessed(state.iterations());
}

// One epoch's key.
void BM_DecryptOpusFrame(benchmark::State& state) {
  decrypt_frames(state, [](Clock::time_point now) {
    FrameDecryptor d;
    d.add_ratchet(std::make_shared<KeyRatchet>(base_secret(1)), now);
    return d;
  });
}
BENCHMARK(BM_DecryptOpusFrame);

// During a transition: the frames are still under the previous epoch's key
// while the newest is held too.
void BM_DecryptPreviousEpochFrame(benchmark::State& state) {
  decrypt_frames(state, [](Clock::time_point now) {
    FrameDecryptor d;
    d.add_ratchet(std::make_shared<KeyRatchet>(base_secret(1)), now);
    d.add_ratchet(std::make_shared<KeyRatchet>(base_secret(2)), now);
    return d;
  });
}
BENCHMARK(BM_DecryptPreviousEpochFrame);

// During a transition: the frames are under the newest key while the
// previous epoch's is still held.
void BM_DecryptCurrentEpochFrameInTransition(benchmark::State& state) {
  decrypt_frames(state, [](Clock::time_point now) {
    FrameDecryptor d;
    d.add_ratchet(std::make_shared<KeyRatchet>(base_secret(2)), now);
    d.add_ratchet(std::make_shared<KeyRatchet>(base_secret(1)), now);
    return d;
  });
}
BENCHMARK(BM_DecryptCurrentEpochFrameInTransition);

void BM_EncryptOpusFrame(benchmark::State& state) {
  FrameEncryptor enc;
  enc.set_ratchet(std::make_shared<KeyRatchet>(base_secret(3)));
  Bytes frame = opus_frame(), out;
  auto now = Clock::now();
  for (auto _ : state) {
    enc.encrypt(frame.data(), frame.size(), out, now);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncryptOpusFrame);

}  // namespace
