#include "process/elf_dynamic.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace process_task {
namespace {

// Bounds that keep a hostile file from costing memory or time: honest programs have a dozen program
// headers, a dynamic section of a few hundred entries and a string table of a few KiB.
constexpr std::size_t kMaxProgramHeaders = 256;
constexpr std::size_t kMaxDynamicEntries = 4096;
constexpr std::size_t kMaxStringTable = 256 * 1024;
constexpr std::size_t kMaxInterpreter = 4096;
constexpr std::size_t kMaxNeeded = 256;

constexpr std::uint32_t kLoad = 1, kDynamic = 2, kInterp = 3;
constexpr std::int64_t kNeeded = 1, kStrtab = 5, kStrsz = 10, kRpath = 15, kRunpath = 29;

bool elf_pread(int fd, std::uint64_t offset, void* into, std::size_t size) {
  auto* out = static_cast<char*>(into);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// Reads fields of either width and byte order from a header's bytes.
struct ElfReader {
  bool wide = true;
  bool little = true;

  std::uint64_t field(const unsigned char* at, std::size_t bytes) const {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
      const std::size_t k = little ? bytes - 1 - i : i;
      value = (value << 8) | at[k];
    }
    return value;
  }
  std::uint64_t word(const unsigned char* at) const { return field(at, wide ? 8 : 4); }
};

struct Segment {
  std::uint32_t type;
  std::uint64_t offset, vaddr, filesz;
};

std::vector<std::string> split_search(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = text.find(':', at);
    out.emplace_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

}  // namespace

std::optional<ElfDynamic> read_elf_dynamic(int fd) {
  unsigned char ident[64] = {};
  if (fd < 0 || !elf_pread(fd, 0, ident, 16)) return std::nullopt;
  if (std::memcmp(ident, "\x7f" "ELF", 4) != 0) return std::nullopt;
  ElfReader r;
  if (ident[4] == 1) r.wide = false;
  else if (ident[4] != 2) return std::nullopt;
  if (ident[5] == 2) r.little = false;
  else if (ident[5] != 1) return std::nullopt;
  const std::size_t header_size = r.wide ? 64 : 52;
  if (!elf_pread(fd, 0, ident, header_size)) return std::nullopt;
  const std::uint64_t phoff = r.word(ident + (r.wide ? 32 : 28));
  const std::size_t phentsize = r.field(ident + (r.wide ? 54 : 42), 2);
  const std::size_t phnum = r.field(ident + (r.wide ? 56 : 44), 2);
  const std::size_t want = r.wide ? 56 : 32;
  if (phnum == 0 || phnum > kMaxProgramHeaders || phentsize < want) return std::nullopt;

  std::vector<Segment> segments;
  std::vector<unsigned char> entry(phentsize);
  for (std::size_t i = 0; i < phnum; ++i) {
    if (!elf_pread(fd, phoff + i * phentsize, entry.data(), phentsize)) return std::nullopt;
    const unsigned char* p = entry.data();
    Segment s{};
    s.type = static_cast<std::uint32_t>(r.field(p, 4));
    if (r.wide) {
      s.offset = r.field(p + 8, 8);
      s.vaddr = r.field(p + 16, 8);
      s.filesz = r.field(p + 32, 8);
    } else {
      s.offset = r.field(p + 4, 4);
      s.vaddr = r.field(p + 8, 4);
      s.filesz = r.field(p + 16, 4);
    }
    segments.push_back(s);
  }

  ElfDynamic out;
  const Segment* dynamic = nullptr;
  for (const Segment& s : segments) {
    if (s.type == kInterp && out.interpreter.empty()) {
      if (s.filesz == 0 || s.filesz > kMaxInterpreter) return std::nullopt;
      std::string text(s.filesz, '\0');
      if (!elf_pread(fd, s.offset, text.data(), text.size())) return std::nullopt;
      text.resize(std::strlen(text.c_str()));
      out.interpreter = std::move(text);
    }
    if (s.type == kDynamic && !dynamic) dynamic = &s;
  }
  if (!dynamic) return out;

  // The dynamic entries, then the string table they name by its address in memory: found in the file
  // through the loadable segment that holds that address.
  const std::size_t entry_size = r.wide ? 16 : 8;
  const std::size_t count = std::min<std::uint64_t>(dynamic->filesz / entry_size, kMaxDynamicEntries);
  std::vector<unsigned char> table(count * entry_size);
  if (count == 0 || !elf_pread(fd, dynamic->offset, table.data(), table.size())) return out;
  std::vector<std::uint64_t> needed;
  std::optional<std::uint64_t> strtab, strsz, rpath, runpath;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* p = table.data() + i * entry_size;
    const std::uint64_t tag = r.word(p), value = r.word(p + entry_size / 2);
    if (tag == 0) break;
    if (tag == kNeeded && needed.size() < kMaxNeeded) needed.push_back(value);
    else if (tag == kStrtab) strtab = value;
    else if (tag == kStrsz) strsz = value;
    else if (tag == kRpath) rpath = value;
    else if (tag == kRunpath) runpath = value;
  }
  if (!strtab || !strsz || *strsz == 0) return out;
  std::optional<std::uint64_t> file_at;
  for (const Segment& s : segments)
    if (s.type == kLoad && *strtab >= s.vaddr && *strtab - s.vaddr < s.filesz) file_at = s.offset + (*strtab - s.vaddr);
  if (!file_at) return out;
  std::string strings(std::min<std::uint64_t>(*strsz, kMaxStringTable), '\0');
  if (!elf_pread(fd, *file_at, strings.data(), strings.size())) return out;
  const auto string_at = [&strings](std::uint64_t at) -> std::optional<std::string> {
    if (at >= strings.size()) return std::nullopt;
    const std::size_t end = strings.find('\0', at);
    if (end == std::string::npos) return std::nullopt;
    return strings.substr(at, end - at);
  };
  for (std::uint64_t at : needed)
    if (auto name = string_at(at); name && !name->empty()) out.needed.push_back(std::move(*name));
  if (runpath) {
    if (auto text = string_at(*runpath)) out.search = split_search(*text);
    out.runpath = true;
  } else if (rpath) {
    if (auto text = string_at(*rpath)) out.search = split_search(*text);
  }
  return out;
}

bool search_uses_origin(std::string_view folder) {
  return folder.starts_with("$ORIGIN") || folder.starts_with("${ORIGIN}");
}

std::optional<std::string> expand_origin(std::string_view folder, std::string_view origin) {
  std::string_view rest;
  if (folder.starts_with("${ORIGIN}")) rest = folder.substr(9);
  else if (folder.starts_with("$ORIGIN")) rest = folder.substr(7);
  else return std::nullopt;
  // "$ORIGINAL" is no $ORIGIN: the token ends at a "/" or the end.
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  if (rest.find('$') != std::string_view::npos) return std::nullopt;
  return std::string(origin) + std::string(rest);
}

}  // namespace process_task
