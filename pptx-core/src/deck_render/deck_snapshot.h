// The private copy of a deck that a review, a render or a host check works from. The deck's bytes are
// read once, through one descriptor, into a folder of this instance's private area (common/fs.h), which
// no workspace path leads to and the commands of a run cannot reach, and hashed as read; the office
// suite, the rasteriser and the package reader then see only that copy. Whatever happens at the deck's own path afterwards (a rename, a link, a
// rewrite) cannot change what was rendered, and the result is bound to the copy's SHA-256. The copy's
// folder is made below the area the program holds open and is held open itself: what the program reads
// back of a render (the PDF, the pages) it reads through that folder, never through a path that another
// process could have turned elsewhere meanwhile.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/beneath.h"
#include "common/result.h"

namespace deck_render {

// A deck larger than this is not copied.
inline constexpr uint64_t kMaxDeckSnapshotBytes = uint64_t{256} << 20;

// Writes `bytes` to a new file at `path` (0600), never through a link and never over an existing file.
oxv::Status write_new_private_file(const std::filesystem::path& path, std::string_view bytes);

class DeckSnapshot {
 public:
  // Reads `deck` (links resolved; a FIFO, device or folder refused without blocking) into a new folder
  // "deck-snapshot-<random>" (0700) of the instance's private area, the file named like the deck (0600).
  // Errors name the deck and why it could not be read or copied.
  static oxv::Result<DeckSnapshot> take(const std::filesystem::path& deck);
  // The same for bytes the caller already holds; `file_name` names the copy ("deck.pptx" when empty or
  // not a plain name).
  static oxv::Result<DeckSnapshot> of_bytes(std::string_view bytes, const std::filesystem::path& file_name);

  DeckSnapshot(DeckSnapshot&& other) noexcept
      : dir_(std::exchange(other.dir_, {})), folder_(std::move(other.folder_)), file_(std::move(other.file_)),
        sha256_(std::move(other.sha256_)), size_(other.size_) {}
  DeckSnapshot& operator=(DeckSnapshot&&) = delete;
  DeckSnapshot(const DeckSnapshot&) = delete;
  DeckSnapshot& operator=(const DeckSnapshot&) = delete;
  // The folder and everything rendered into it are removed.
  ~DeckSnapshot();

  const std::filesystem::path& dir() const { return dir_; }
  // The folder dir() names, as made and held open.
  const oxv::fs::BeneathDir& folder() const { return folder_; }
  const std::filesystem::path& file() const { return file_; }
  const std::string& sha256() const { return sha256_; }
  uint64_t size() const { return size_; }
  // The copy still holds the bytes it was made with (read again and hashed).
  bool intact() const;
  // dir() still names the folder held: nothing moved it aside and put another in its place, nor a folder
  // above it, since it was made.
  bool in_place() const;

 private:
  DeckSnapshot(std::filesystem::path dir, oxv::fs::BeneathDir folder, std::filesystem::path file, std::string sha256,
               uint64_t size)
      : dir_(std::move(dir)), folder_(std::move(folder)), file_(std::move(file)), sha256_(std::move(sha256)),
        size_(size) {}

  std::filesystem::path dir_;
  oxv::fs::BeneathDir folder_;
  std::filesystem::path file_;
  std::string sha256_;
  uint64_t size_ = 0;
};

}  // namespace deck_render
