/*
 * Turns an in-memory ZIP into files below a stage directory, entry by entry in the reader's order.
 * Each entry is opened, its declared size is added to a running total, and its name is reduced to
 * a relative path before anything is written for it. The first failure ends the run and leaves
 * earlier entries in place, so the caller has to discard the stage.
 */
#include "module_market/market_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/zip.h"

namespace module_market {

namespace fsys = std::filesystem;

namespace {

std::string archive_errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A write may take fewer bytes than asked, so the view shrinks by what was taken until it is
// empty. An interrupted call is simply repeated.
oxv::Status archive_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return oxv::fail(archive_errno_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

// Both slashes separate components, so "x\.\y//z" becomes "x/y/z". For "a/../../b" the first ".."
// removes "a" and the second finds nothing left, which gives none. An empty result is valid and
// stands for the top level itself, as for "./".
std::optional<std::string> market_enclosed_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return std::nullopt;
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= name.size()) {
    const size_t end = name.find_first_of("/\\", start);
    const std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string out;
  for (const auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

oxv::Status extract_market_archive(const fsys::path& stage, std::string_view archive, uint64_t limit) {
  auto reader = oxv::zip::Reader::from_view(archive);
  if (!reader) return oxv::fail("market-zip: " + reader.error());
  uint64_t total = 0;
  std::vector<char> buffer(64 * 1024);
  for (const auto& entry : reader->entries()) {
    auto stream = reader->open_entry(entry.index);
    if (!stream) return oxv::fail("market-zip-entry: " + stream.error());
    // The sum sticks at the maximum instead of wrapping, because a wrapped total would look small
    // and pass the limit.
    total = entry.uncompressed_size > UINT64_MAX - total ? UINT64_MAX : total + entry.uncompressed_size;
    if (total > limit) return oxv::fail("market-extracted-too-large");
    const auto enclosed = market_enclosed_name(entry.name);
    if (!enclosed) return oxv::fail("market-zip-path-traversal");
    const fsys::path target = enclosed->empty() ? stage : stage / *enclosed;
    std::error_code ec;
    // The test uses the raw name, since the enclosed name has lost its trailing slash.
    const bool directory = !entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\');
    if (directory) {
      fsys::create_directories(target, ec);
      if (ec) return oxv::fail("market-extract-mkdir: " + ec.message());
      continue;
    }
    // An archive may list a file without listing its folders, so the parents are made here.
    fsys::create_directories(target.parent_path(), ec);
    if (ec) return oxv::fail("market-extract-mkdir: " + ec.message());
    // Never through a link: the stage holds none, and a later entry must not write through one.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return oxv::fail("market-extract-write: " + archive_errno_text(errno));
    // Failures inside the loop are stored in done rather than returned, so that the descriptor is
    // closed on every path.
    oxv::Status done;
    while (done) {
      auto n = stream->read(buffer);
      if (!n) {
        done = oxv::fail("market-extract-copy: " + n.error());
        break;
      }
      if (*n == 0) break;
      if (auto written = archive_write_all(fd, std::string_view(buffer.data(), *n)); !written) {
        done = oxv::fail("market-extract-copy: " + written.error());
      }
    }
    // Set-id, sticky and group/other write bits are dropped.
    if (done && entry.unix_mode && ::fchmod(fd, *entry.unix_mode & 0755) != 0) {
      done = oxv::fail("market-extract-chmod: " + archive_errno_text(errno));
    }
    ::close(fd);
    if (!done) return done;
  }
  return {};
}

}  // namespace module_market
