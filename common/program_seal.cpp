#include "common/program_seal.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "common/crypto.h"

namespace oxv::program_seal {

namespace {

constexpr std::size_t kBlock = 64;
constexpr std::size_t kKeyBytes = 32;

// The key, on an anonymous page of its own: no symbol of the program names it, it is locked in memory
// (never written to swap) and left out of core files.
const uint8_t* seal_key() {
  static const uint8_t* const key = [] {
    // Before the key exists in memory, so there is never a moment in which it could be read.
    (void)harden_process();
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const std::size_t size = page_size > 0 ? static_cast<std::size_t>(page_size) : 4096;
    void* page = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Without memory no seal could be made; this never happens on a working system.
    if (page == MAP_FAILED) std::abort();
    // Both are best effort: a kernel that refuses still keeps the page from every other process.
    (void)::madvise(page, size, MADV_DONTDUMP);
    (void)::mlock(page, size);
    auto* bytes = static_cast<uint8_t*>(page);
    std::size_t filled = 0;
    while (filled < kKeyBytes) {
      const ssize_t got = ::getrandom(bytes + filled, kKeyBytes - filled, 0);
      if (got < 0 && errno == EINTR) continue;
      // Without randomness no seal could be trusted; this never happens on a working system.
      if (got <= 0) std::abort();
      filled += static_cast<std::size_t>(got);
    }
    (void)::mprotect(page, size, PROT_READ);
    return bytes;
  }();
  return key;
}

std::string seal_bytes(std::string_view purpose, std::string_view message) {
  const uint8_t* key = seal_key();
  std::array<uint8_t, kBlock> inner_pad{};
  std::array<uint8_t, kBlock> outer_pad{};
  for (std::size_t i = 0; i < kBlock; ++i) {
    const uint8_t k = i < kKeyBytes ? key[i] : 0;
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
  // The pads are the key in another form: they do not stay behind on the stack.
  ::explicit_bzero(inner_pad.data(), inner_pad.size());
  ::explicit_bzero(outer_pad.data(), outer_pad.size());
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
