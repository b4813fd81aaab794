/*
 * Resolves the path first, then opens and hashes the file under that resolved name, returning
 * either both parts of the fingerprint or an error.
 */
#include "agent/tools/inspect_deck/fingerprint.h"

#include <cerrno>
#include <system_error>
#include <fmt/format.h>
#include <unistd.h>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/text.h"

namespace agent::tools::inspect_deck {
namespace {

// Closes the deck on every way out of the read loop.
class FingerprintFd {
 public:
  explicit FingerprintFd(int fd) : fd_(fd) {}
  ~FingerprintFd() { ::close(fd_); }
  // A copy would close the same descriptor twice, the second time perhaps one since reused for
  // another file.
  FingerprintFd(const FingerprintFd&) = delete;
  FingerprintFd& operator=(const FingerprintFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

constexpr std::size_t kFingerprintBlockBytes = 65536;

}  // namespace

oxv::Result<DeckFingerprint> read_deck_fingerprint(const std::filesystem::path& path) {
  auto canonical = oxv::fs::canonical(path);
  if (!canonical) {
    return oxv::fail(fmt::format("检查文件路径无法规范化：{} ({})", oxv::text::to_valid_utf8(path.native()),
                                 canonical.error()));
  }
  // Used for messages and the result; the open below takes the canonical path itself, since
  // replaced bytes could name a different file.
  const std::string shown = oxv::text::to_valid_utf8(canonical->native());
  // Non-blocking open: a FIFO named like a deck must not hang the review waiting for a writer.
  auto opened = oxv::fs::open_regular_file(*canonical);
  if (!opened) return oxv::fail(fmt::format("检查文件无法读取：{} ({})", shown, opened.error().cause));
  const FingerprintFd fd(*opened);

  oxv::crypto::Sha256 hasher;
  std::string block(kFingerprintBlockBytes, '\0');
  for (;;) {
    const ssize_t got = ::read(fd.get(), block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return oxv::fail(fmt::format("检查文件读取失败：{} ({})", shown, std::generic_category().message(errno)));
    }
    // An empty file ends here on the first read and gets the SHA-256 of no bytes, not an error.
    if (got == 0) break;
    // Only the `got` bytes count: if a 70000-byte deck arrives as 65536 and then 4464, the block's
    // tail still holds bytes of the first read.
    hasher.update(std::string_view(block.data(), static_cast<std::size_t>(got)));
  }
  return DeckFingerprint{shown, hasher.finish_hex()};
}

}  // namespace agent::tools::inspect_deck
