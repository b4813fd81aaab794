/*
 * Turns bytes from getrandom into texts for ids and codes, and compares secrets without stopping
 * at the first difference. Both generators draw through one helper that fills the whole buffer or
 * throws, so a partly random text is never returned.
 */
#include "converter/secrets.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace converter::secrets {

namespace {

void fill_random(unsigned char* out, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::getrandom(out + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Without randomness no id or code would be safe to hand out.
      throw std::runtime_error("the kernel's random source is unavailable");
    }
    // getrandom may return fewer bytes than asked, so the loop goes on from where it stopped.
    filled += static_cast<std::size_t>(got);
  }
}

}  // namespace

std::string random_alnum(std::size_t length) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < length) {
    unsigned char chunk[64];
    fill_random(chunk, sizeof chunk);
    // Byte 37 gives 37 % 36 = 1, the letter b. If drops leave the text short, the outer loop draws
    // another chunk.
    for (unsigned char byte : chunk) {
      // 252 = 7 * 36: bytes above it are dropped so every character is equally likely.
      if (byte < 252 && out.size() < length) out.push_back(kAlphabet[byte % 36]);
    }
  }
  return out;
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  fill_random(raw.data(), raw.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : raw) {
    // High half first: 0xa7 becomes a7.
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  return out;
}

bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // OR keeps each differing bit, so the loop can run to the end.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace converter::secrets
