/*
 * Makes random values from two sources: the system source behind `internal::FillRandom`, and a
 * per-thread Mersenne Twister seeded from it. `RandomBytes` and `RandomHex` use only the system
 * source and fail when it does. `NewUUID` falls back to the engine instead, while `RandomUnit` and
 * `RandomInt` always use the engine.
 */
#include "base/random.h"

#include <array>
#include <chrono>
#include <random>
#include <thread>

namespace base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

std::mt19937_64& engine() {
  // Being `thread_local`, each thread seeds and owns its engine on first use, so callers need no
  // lock.
  thread_local std::mt19937_64 eng = [] {
    std::array<uint64_t, 4> seed{};
    if (!internal::FillRandom(seed.data(), sizeof seed).ok()) {
      // Without the system source, mix what differs between threads and runs.
      seed[0] = static_cast<uint64_t>(
          std::chrono::high_resolution_clock::now().time_since_epoch().count());
      seed[1] = std::hash<std::thread::id>{}(std::this_thread::get_id());
      seed[2] = reinterpret_cast<uintptr_t>(&seed);
    }
    std::seed_seq seq{seed[0], seed[1], seed[2], seed[3]};
    return std::mt19937_64(seq);
  }();
  return eng;
}

std::string toHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kLowerHex[b >> 4];
    out += kLowerHex[b & 0xF];
  }
  return out;
}

}  // namespace

// Returns the error rather than falling back to the engine.
Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  RETURN_IF_ERROR(internal::FillRandom(out.data(), n));
  return out;
}

Result<std::string> RandomHex(size_t nbytes) {
  ASSIGN_OR_RETURN(std::string bytes, RandomBytes(nbytes));
  return toHex(bytes);
}

std::string NewUUID() {
  std::array<unsigned char, 16> b{};
  // A UUID never fails: without the system source the 16 bytes come from the per-thread engine.
  if (!internal::FillRandom(b.data(), b.size()).ok()) {
    for (auto& byte : b) byte = static_cast<unsigned char>(RandomInt(256));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 10xx (RFC 4122)
  const std::string hex =
      toHex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

double RandomUnit() {
  // The top 53 bits scaled by 2^-53: every value is exact and below 1.
  return static_cast<double>(engine()() >> 11) * 0x1.0p-53;
}

int64_t RandomInt(int64_t n) {
  // A non-positive `n` gives 0; otherwise the result lies in [0, n-1].
  if (n <= 0) return 0;
  return std::uniform_int_distribution<int64_t>(0, n - 1)(engine());
}

}  // namespace base
