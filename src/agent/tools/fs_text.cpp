#include "agent/tools/fs_text.h"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <system_error>

#include "common/fs.h"

namespace agent::tools {

namespace {

// Large enough that a 100 MiB file takes a few hundred reads, small enough to stay out of the way.
constexpr size_t kTextChunkBytes = 128 * 1024;

std::string_view text_line_without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::string os_error_text(int error_number) { return std::error_code(error_number, std::generic_category()).message(); }

oxv::Result<TextLines> TextLines::open(const std::filesystem::path& path, bool no_follow) {
  auto fd = oxv::fs::open_regular_file(path, no_follow);
  if (!fd) return oxv::fail(std::move(fd).error().cause);
  return TextLines(*fd);
}

oxv::Result<TextLines> TextLines::open_below(int dir_fd, const std::filesystem::path& relative) {
  auto fd = oxv::fs::open_regular_file_below(dir_fd, relative);
  if (!fd) return oxv::fail(std::move(fd).error().cause);
  return TextLines(*fd);
}

TextLines::TextLines(TextLines&& other) noexcept
    : fd_(other.fd_),
      buffer_(std::move(other.buffer_)),
      start_(other.start_),
      at_end_(other.at_end_),
      lines_(other.lines_) {
  other.fd_ = -1;
}

TextLines::~TextLines() {
  if (fd_ >= 0) ::close(fd_);
}

oxv::Result<bool> TextLines::read_more() {
  if (at_end_) return false;
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  const size_t old_size = buffer_.size();
  ssize_t got = 0;
  int error = 0;
  // Grown without zero-filling: every file would otherwise pay for clearing a whole chunk.
  buffer_.resize_and_overwrite(old_size + kTextChunkBytes, [&](char* data, size_t) {
    do {
      got = ::read(fd_, data + old_size, kTextChunkBytes);
    } while (got < 0 && errno == EINTR);
    if (got < 0) error = errno;
    return old_size + static_cast<size_t>(std::max<ssize_t>(got, 0));
  });
  if (got < 0) return oxv::fail(os_error_text(error));
  if (got == 0) at_end_ = true;
  return got > 0;
}

oxv::Result<bool> TextLines::zero_byte_within(size_t n) {
  while (buffer_.size() - start_ < n && !at_end_) {
    OXV_TRY_VOID(read_more());
  }
  const size_t available = std::min(n, buffer_.size() - start_);
  return std::memchr(buffer_.data() + start_, 0, available) != nullptr;
}

oxv::Status TextLines::for_each(const std::function<Next(std::string_view, uint64_t)>& visit) {
  lines_ = 0;
  bool counting = false;
  // While counting: whether bytes follow the last line feed seen, which makes one more line.
  bool open_tail = false;
  while (true) {
    const char* data = buffer_.data();
    const size_t size = buffer_.size();
    if (!counting) {
      while (start_ < size) {
        const void* found = std::memchr(data + start_, '\n', size - start_);
        if (found == nullptr) break;
        const size_t end = static_cast<size_t>(static_cast<const char*>(found) - data);
        const std::string_view line = text_line_without_cr(std::string_view(data + start_, end - start_));
        start_ = end + 1;
        const Next next = visit(line, lines_++);
        if (next == Next::kStop) return {};
        if (next == Next::kCountRest) {
          counting = true;
          break;
        }
      }
    }
    if (counting && start_ < size) {
      const char* p = data + start_;
      const char* const last = data + size;
      while (const void* found = std::memchr(p, '\n', static_cast<size_t>(last - p))) {
        ++lines_;
        p = static_cast<const char*>(found) + 1;
      }
      open_tail = p < last;
      start_ = size;
    }
    if (at_end_) break;
    OXV_TRY_VOID(read_more());
  }
  if (counting) {
    if (open_tail) ++lines_;
  } else if (start_ < buffer_.size()) {
    // The last line has no line feed, so a carriage return at its end stays in it.
    visit(std::string_view(buffer_.data() + start_, buffer_.size() - start_), lines_++);
    start_ = buffer_.size();
  }
  return {};
}

std::vector<std::string_view> split_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text_line_without_cr(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

}  // namespace agent::tools
