#include "common/program_seal.h"

#include <sys/prctl.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/crypto.h"

namespace oxv::program_seal {

namespace {

constexpr std::size_t kBlock = 64;

struct SealKey {
  std::array<uint8_t, 32> bytes{};
};

const SealKey& seal_key() {
  static const SealKey key = [] {
    // Before the key exists in memory, so there is never a moment in which it could be read.
    (void)harden_process();
    SealKey made;
    std::size_t filled = 0;
    while (filled < made.bytes.size()) {
      const ssize_t got = ::getrandom(made.bytes.data() + filled, made.bytes.size() - filled, 0);
      if (got < 0 && errno == EINTR) continue;
      // Without randomness no seal could be trusted; this never happens on a working system.
      if (got <= 0) std::abort();
      filled += static_cast<std::size_t>(got);
    }
    return made;
  }();
  return key;
}

std::string seal_bytes(std::string_view purpose, std::string_view message) {
  const SealKey& key = seal_key();
  std::array<uint8_t, kBlock> inner_pad{};
  std::array<uint8_t, kBlock> outer_pad{};
  for (std::size_t i = 0; i < kBlock; ++i) {
    const uint8_t k = i < key.bytes.size() ? key.bytes[i] : 0;
    inner_pad[i] = k ^ 0x36;
    outer_pad[i] = k ^ 0x5c;
  }
  // The purpose and the message are framed by the purpose's length, so no pair can pass for another.
  const uint64_t purpose_size = purpose.size();
  std::array<uint8_t, 8> frame{};
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(purpose_size >> (8 * i));
  crypto::Sha256 inner;
  inner.update(std::span<const uint8_t>(inner_pad));
  inner.update(std::span<const uint8_t>(frame));
  inner.update(purpose);
  inner.update(message);
  const crypto::Sha256Digest inner_digest = inner.finish();
  crypto::Sha256 outer;
  outer.update(std::span<const uint8_t>(outer_pad));
  outer.update(std::span<const uint8_t>(inner_digest));
  const crypto::Sha256Digest mac = outer.finish();
  return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

}  // namespace

bool harden_process() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

std::string seal(std::string_view purpose, std::string_view message) {
  return crypto::hex_encode(seal_bytes(purpose, message));
}

bool verifies(std::string_view purpose, std::string_view message, std::string_view seal_hex) {
  auto given = crypto::hex_decode(seal_hex);
  if (!given) return false;
  const std::string expected = seal_bytes(purpose, message);
  if (given->size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    difference |= static_cast<unsigned char>((*given)[i] ^ expected[i]);
  return difference == 0;
}

}  // namespace oxv::program_seal
