/*
 * Copies a deck's bytes into a freshly made, randomly named folder and removes that folder when
 * the owning object dies. take() resolves and reads the deck, then hands the bytes to of_bytes(),
 * which makes the folder, writes the file and records the hash and size. The folder handle and its
 * path are kept side by side: in_place() checks that they still agree, and intact() rereads the
 * copy through the handle. Failures come back as results carrying the system's reason.
 */
#include "deck_render/deck_snapshot.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/text.h"

namespace deck_render {

namespace {

namespace stdfs = std::filesystem;

// A name no other process can guess ahead of time, so nothing can be placed where the copy will be.
oxv::Result<std::string> ds_random_hex() {
  unsigned char raw[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // until all 16 are filled.
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return oxv::fail(std::string("getrandom: ") + std::strerror(errno));
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    // High half first: byte 0xA7 gives "a7", so the 16 bytes make 32 characters.
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}


// The copy keeps the deck's own name, so what is rendered from it is named as the deck's would be.
stdfs::path ds_file_name(const stdfs::path& name) {
  const stdfs::path leaf = name.filename();
  const std::string& text = leaf.native();
  // A path ending in a slash has an empty leaf, and "." or ".." would name a folder instead of a
  // file below it.
  if (text.empty() || text == "." || text == ".." || !oxv::text::is_valid_utf8(text)) return "deck.pptx";
  return leaf;
}

}  // namespace

oxv::Result<DeckSnapshot> DeckSnapshot::of_bytes(std::string_view bytes, const stdfs::path& file_name) {
  // A deck of exactly the limit passes. The shift by 20 turns the byte limit back into 256 for the
  // message.
  if (bytes.size() > kMaxDeckSnapshotBytes)
    return oxv::fail(fmt::format("PPTX 超过 {} MiB，不做私有副本", kMaxDeckSnapshotBytes >> 20));
  OXV_TRY(const oxv::fs::BeneathDir area, oxv::fs::BeneathDir::instance_area());
  OXV_TRY(const std::string suffix, ds_random_hex());
  const std::string name = "deck-snapshot-" + suffix;
  if (auto made = area.make_dir(name, 0700); !made)
    return oxv::fail(fmt::format("PPTX 私有副本目录无法创建：{}", made.error().cause()));
  auto folder = area.open_dir(name);
  if (!folder) {
    (void)area.remove_all(name);
    return oxv::fail(fmt::format("PPTX 私有副本目录无法创建：{}", folder.error().cause()));
  }
  const stdfs::path leaf = ds_file_name(file_name);
  const stdfs::path dir = area.path() / name;
  // Built before the file is written, so that each failure return below runs the destructor and
  // removes the folder.
  DeckSnapshot snapshot(dir, std::move(*folder), dir / leaf, oxv::crypto::sha256_hex(bytes), bytes.size());
  auto fd = snapshot.folder_.open_file(leaf, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return oxv::fail("PPTX 私有副本写入失败：" + fd.error().cause());
  const int written = oxv::fs::write_all(*fd, bytes);
  // The descriptor is closed whether or not the write succeeded; a close error is reported only
  // when there is no earlier write error to report.
  if (::close(*fd) != 0 && written == 0) return oxv::fail(std::string("PPTX 私有副本写入失败：") + std::strerror(errno));
  if (written != 0) return oxv::fail(std::string("PPTX 私有副本写入失败：") + std::strerror(written));
  return snapshot;
}

oxv::Result<DeckSnapshot> DeckSnapshot::take(const stdfs::path& deck) {
  const std::string shown = oxv::text::to_valid_utf8(deck.native());
  auto canonical = oxv::fs::canonical(deck);
  if (!canonical) return oxv::fail(fmt::format("PPTX 路径无法规范化：{} ({})", shown, canonical.error()));
  // One descriptor, read once: the bytes hashed are the bytes copied.
  auto fd = oxv::fs::open_regular_file(*canonical, /*no_follow=*/true);
  if (!fd) return oxv::fail(fmt::format("PPTX 无法读取：{} ({})", shown, fd.error().cause));
  auto bytes = oxv::fs::read_open_file(*fd, kMaxDeckSnapshotBytes);
  ::close(*fd);
  if (!bytes) {
    if (bytes.error().kind == oxv::fs::ReadErrorKind::too_large)
      return oxv::fail(fmt::format("PPTX 超过 {} MiB，不做私有副本：{}", kMaxDeckSnapshotBytes >> 20, shown));
    return oxv::fail(fmt::format("PPTX 读取失败：{} ({})", shown, bytes.error().cause));
  }
  // The resolved path supplies the name, so a deck reached through a link is named after the
  // link's target.
  return of_bytes(*bytes, *canonical);
}

DeckSnapshot::~DeckSnapshot() {
  // A moved-from snapshot has an empty path: the folder now belongs to the object it was moved
  // into.
  if (dir_.empty()) return;
  if (!folder_.ok()) {
    (void)oxv::fs::remove_all(dir_);
    return;
  }
  // Emptied through the folder held, so that nothing another folder at its path holds is touched; the
  // name goes only as an empty folder.
  if (auto entries = folder_.list())
    for (const auto& entry : *entries) (void)folder_.remove_all(entry.name);
  ::rmdir(dir_.c_str());
}

bool DeckSnapshot::in_place() const {
  // Device and inode together identify a folder, so a different one at the same path does not
  // match.
  struct stat held {}, named {};
  return folder_.ok() && ::fstat(folder_.fd(), &held) == 0 && ::stat(dir_.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool DeckSnapshot::intact() const {
  auto bytes = folder_.read_file(file_.filename(), kMaxDeckSnapshotBytes);
  // The size is compared first, which spares hashing a copy whose length already differs.
  return bytes && bytes->size() == size_ && oxv::crypto::sha256_hex(*bytes) == sha256_;
}

oxv::Status write_new_private_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return oxv::fail(std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Taken before close, which may overwrite errno.
      const std::string why = std::strerror(errno);
      ::close(fd);
      return oxv::fail(why);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return oxv::fail(std::strerror(errno));
  return {};
}

}  // namespace deck_render
