// Helpers shared by the files of the Codex history module; not for other modules.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>

#include "common/crypto.h"
#include "common/result.h"

namespace codex_history::detail {

// The path as text, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);
// The system's text of an errno value.
std::string system_text(int error);
// A whole regular file (opened without blocking); the error is the system's text.
oxv::Result<std::string> read_small_file(const std::filesystem::path& path);
// A descriptor of a regular file opened without blocking (a FIFO or a device is refused with "not a
// regular file"); the caller closes it.
oxv::Result<int> open_for_reading(const std::filesystem::path& path);

// Reads a descriptor line by line, each line with its line feed, in 64 KiB pieces; owns the descriptor.
// With a hasher, every byte handed out goes into it, so the digest covers exactly the bytes read.
class LineReader {
 public:
  static constexpr std::size_t kChunk = 65536;
  explicit LineReader(int fd);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  void hash_into(oxv::crypto::Sha256* hasher) { hasher_ = hasher; }
  // True with the next line (the last may lack its line feed), false at the end; the error is the
  // system's text of a failed read.
  oxv::Result<bool> next(std::string& line);

 private:
  int fd_;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
  oxv::crypto::Sha256* hasher_ = nullptr;
};

}  // namespace codex_history::detail
