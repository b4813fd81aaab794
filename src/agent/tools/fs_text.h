// Reading workspace text files the way the file tools see them: only regular files are opened (a FIFO, a
// socket or a device is refused at once and never blocks the caller), the bytes are streamed in chunks,
// lines end at a line feed with a carriage return before it dropped, and invalid UTF-8 becomes U+FFFD.
// read and grep stream through TextLines so that a file of any size costs a chunk plus its longest line;
// write and edit split their in-memory texts with split_text_lines.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace agent::tools {

// The operating system's text for an errno value ("No such file or directory").
std::string os_error_text(int error_number);

// An open regular file, read front to back in chunks and cut into lines.
class TextLines {
 public:
  enum class Next { kMore, kStop, kCountRest };

  // Errors: the system's text ("Is a directory" for a folder, oxv::fs::kNotRegularFile for other
  // special files).
  // With `no_follow`, a symbolic link at the path itself is refused as well.
  static oxv::Result<TextLines> open(const std::filesystem::path& path, bool no_follow = false);
  // The same for a file below an open folder, reached without following any link
  // (oxv::fs::open_regular_file_below).
  static oxv::Result<TextLines> open_below(int dir_fd, const std::filesystem::path& relative);

  TextLines(TextLines&& other) noexcept;
  TextLines& operator=(TextLines&& other) = delete;
  TextLines(const TextLines&) = delete;
  ~TextLines();

  // Whether a zero byte is among the first `n` bytes (all of them in a shorter file).
  oxv::Result<bool> zero_byte_within(size_t n);

  // Calls `visit` with each line's raw bytes (no line feed; a carriage return before the line feed
  // removed; a final line feed starts no extra line) and its 0-based index. kStop ends at once;
  // kCountRest stops visiting but still counts the remaining lines without holding them.
  oxv::Status for_each(const std::function<Next(std::string_view line, uint64_t index)>& visit);

  // After for_each: the lines visited and counted.
  uint64_t line_count() const { return lines_; }

 private:
  explicit TextLines(int fd) : fd_(fd) {}
  oxv::Result<bool> read_more();

  int fd_ = -1;
  std::string buffer_;
  size_t start_ = 0;
  bool at_end_ = false;
  uint64_t lines_ = 0;
};

// The same splitting over a text held in memory.
std::vector<std::string_view> split_text_lines(std::string_view text);

}  // namespace agent::tools
