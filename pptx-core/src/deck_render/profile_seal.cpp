#include "deck_render/profile_seal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <optional>
#include <vector>

#include "common/crypto.h"
#include "common/program_seal.h"

namespace deck_render {

namespace {

constexpr std::string_view kPsPurpose = "office-profile";
constexpr std::string_view kPsListHeader = "oxvantis-office-profile 1\n";
constexpr std::string_view kPsSealLead = "seal ";
constexpr std::size_t kPsSealDigits = 64;
// Far above what LibreOffice sets up (a few hundred entries, a few hundred KB), so that the walk of a
// folder someone filled stays bounded.
constexpr std::size_t kPsMaxEntries = 20000;
constexpr uint64_t kPsMaxBytes = uint64_t{256} << 20;
constexpr int kPsMaxDepth = 32;
constexpr uint64_t kPsMaxMarkerBytes = uint64_t{4} << 20;

struct PsFd {
  int fd = -1;
  explicit PsFd(int f) : fd(f) {}
  PsFd(const PsFd&) = delete;
  PsFd& operator=(const PsFd&) = delete;
  ~PsFd() {
    if (fd >= 0) ::close(fd);
  }
};

// One walk of a profile: the lines of its entries in the order both the record and the check walk
// (names sorted by bytes, a folder's entries right after its own line), and why it stopped, if it did.
struct PsWalk {
  std::string lines;
  std::size_t entries = 0;
  uint64_t bytes = 0;
  std::optional<ProfileCheck> stopped;
  std::vector<char> buffer = std::vector<char>(std::size_t{64} << 10);
};

void ps_stop(PsWalk& walk, ProfileCheck why) {
  if (!walk.stopped) walk.stopped = why;
}

// A failure of the system rather than something the profile holds: the profile is not condemned for it.
void ps_stop_on(PsWalk& walk, int code) {
  const bool system = code == EMFILE || code == ENFILE || code == ENOMEM || code == EIO || code == EAGAIN;
  ps_stop(walk, system ? ProfileCheck::Unreadable : ProfileCheck::Foreign);
}

bool ps_write_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(fd, bytes, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// The file `name` of `dir`: its line, its bytes hashed as they are read and written on into `into`.
void ps_file(const oxv::fs::BeneathDir& dir, const std::string& name, const std::string& path,
             const oxv::fs::BeneathDir* into, PsWalk& walk) {
  auto opened = dir.open_file(name, O_RDONLY);
  if (!opened) return ps_stop_on(walk, opened.error().code);
  const PsFd from(*opened);
  std::optional<PsFd> to;
  if (into) {
    auto made = into->open_file(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!made) return ps_stop(walk, ProfileCheck::Unreadable);
    to.emplace(*made);
  }
  oxv::crypto::Sha256 hasher;
  uint64_t size = 0;
  for (;;) {
    const ssize_t got = ::read(from.fd, walk.buffer.data(), walk.buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return ps_stop_on(walk, errno);
    if (got == 0) break;
    size += static_cast<uint64_t>(got);
    walk.bytes += static_cast<uint64_t>(got);
    if (walk.bytes > kPsMaxBytes) return ps_stop(walk, ProfileCheck::Foreign);
    hasher.update(std::string_view(walk.buffer.data(), static_cast<std::size_t>(got)));
    if (to && !ps_write_all(to->fd, walk.buffer.data(), static_cast<std::size_t>(got)))
      return ps_stop(walk, ProfileCheck::Unreadable);
  }
  walk.lines += fmt::format("f {} {} {}\n", size, hasher.finish_hex(), path);
}

void ps_walk(const oxv::fs::BeneathDir& dir, const std::string& prefix, const oxv::fs::BeneathDir* into, int depth,
             PsWalk& walk) {
  auto listed = dir.list();
  if (!listed) return ps_stop_on(walk, listed.error().code);
  std::sort(listed->begin(), listed->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& entry : *listed) {
    if (walk.stopped) return;
    if (prefix.empty() && entry.name == kProfileMarker) continue;
    // A name that is not one line would make a list that says something else.
    if (++walk.entries > kPsMaxEntries ||
        std::any_of(entry.name.begin(), entry.name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
      return ps_stop(walk, ProfileCheck::Foreign);
    const std::string path = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    if (S_ISREG(entry.st.st_mode)) {
      ps_file(dir, entry.name, path, into, walk);
    } else if (S_ISDIR(entry.st.st_mode) && depth < kPsMaxDepth) {
      // Opened without following a link: a folder swapped for one since the listing stops the walk.
      auto sub = dir.open_dir(entry.name);
      if (!sub) return ps_stop_on(walk, sub.error().code);
      walk.lines += fmt::format("d {}\n", path);
      std::optional<oxv::fs::BeneathDir> into_sub;
      if (into) {
        auto made = into->make_dirs(entry.name, 0700);
        if (!made) return ps_stop(walk, ProfileCheck::Unreadable);
        into_sub.emplace(std::move(*made));
      }
      ps_walk(*sub, path, into_sub ? &*into_sub : nullptr, depth + 1, walk);
    } else {
      return ps_stop(walk, ProfileCheck::Foreign);  // a link, FIFO, socket or device
    }
  }
}

std::string ps_sealed_text(std::string_view name, std::string_view list) {
  return fmt::format("{}\n{}", name, list);
}

}  // namespace

oxv::Result<std::string> seal_office_profile(const oxv::fs::BeneathDir& profile, std::string_view name) {
  PsWalk walk;
  ps_walk(profile, "", nullptr, 0, walk);
  if (walk.stopped) return oxv::fail("office_profile_unsealable");
  const std::string list = std::string(kPsListHeader) + walk.lines;
  return fmt::format("{}{}\n{}", kPsSealLead, oxv::program_seal::seal(kPsPurpose, ps_sealed_text(name, list)), list);
}

ProfileCheck check_office_profile(const oxv::fs::BeneathDir& profile, std::string_view name,
                                  const oxv::fs::BeneathDir* into) {
  auto marker = profile.read_file(std::string(kProfileMarker), kPsMaxMarkerBytes);
  if (!marker) {
    PsWalk unread;
    ps_stop_on(unread, marker.error().code);
    return *unread.stopped;
  }
  // "seal <digits>\n" and the list it seals.
  const std::string_view text = *marker;
  const std::size_t list_at = kPsSealLead.size() + kPsSealDigits + 1;
  if (text.size() < list_at || !text.starts_with(kPsSealLead) || text[list_at - 1] != '\n')
    return ProfileCheck::Foreign;
  const std::string_view seal = text.substr(kPsSealLead.size(), kPsSealDigits);
  const std::string_view list = text.substr(list_at);
  if (!list.starts_with(kPsListHeader) ||
      !oxv::program_seal::verifies(kPsPurpose, ps_sealed_text(name, list), seal))
    return ProfileCheck::Foreign;
  PsWalk walk;
  ps_walk(profile, "", into, 0, walk);
  if (walk.stopped) return *walk.stopped;
  return walk.lines == list.substr(kPsListHeader.size()) ? ProfileCheck::Sealed : ProfileCheck::Foreign;
}

}  // namespace deck_render
