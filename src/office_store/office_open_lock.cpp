/*
 * Finds out whether a document is open in another editor from two signs: an open-documents.json
 * registry whose process is alive and which lists the path, and lock files lying beside the
 * document. The registry is asked first and the first hit decides the result. A registry that
 * cannot be read or parsed counts as no sign, while a lock file counts by its existence even when
 * no owner can be read from it. ensure_not_open_locked turns a hit into an error unless the caller
 * allows it or a waiver is running; waivers sit in one mutex-guarded map in memory and end with
 * the process.
 */
#include "office_store/office_open_lock.h"

#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>

#include "common/fs.h"
#include "common/settings.h"
#include "common/text.h"

namespace office_open_lock {

namespace {

// Entries are lower case without the dot, the form open_lock_extension returns. The two lists
// decide which signs apply: wps, et and dps are checked by lock files only, pdf by the registry
// only, the rest by both.
constexpr std::array<std::string_view, 19> kOpenLockDocumentExtensions = {
    "pptx", "ppt", "potx", "ppsx", "docx", "doc", "dotx", "docm", "xlsx", "xls",
    "xlsm", "xlsb", "wps",  "et",   "dps",  "odt", "ods",  "odp",  "hwpx"};
constexpr std::array<std::string_view, 17> kOpenLockRegistryExtensions = {
    "pptx", "ppt", "potx", "ppsx", "docx", "doc", "dotx", "docm", "xlsx",
    "xls",  "xlsm", "xlsb", "odt",  "ods",  "odp", "hwpx", "pdf"};

// Lock and registry files are a few hundred bytes; a larger one is read only this far.
constexpr size_t kOpenLockReadCap = 64 * 1024;
// A registry cut off inside its JSON by this cap no longer parses and is then passed over.
constexpr size_t kOpenLockRegistryCap = 4 * 1024 * 1024;
// Serves as a limit in bytes for the length byte of "~$" files and as a limit in characters for
// the cleaned name.
constexpr size_t kOpenLockOwnerChars = 48;

std::string open_lock_text(const std::filesystem::path& path) { return oxv::text::to_valid_utf8(path.native()); }

// "report.PPTX" gives "pptx". "report." has only the dot as extension, and ".pptx" has none by the
// standard's rules, so both give nothing.
std::optional<std::string> open_lock_extension(const std::filesystem::path& path) {
  const std::string extension = path.extension().native();
  if (extension.size() < 2 || !oxv::text::is_valid_utf8(extension)) return std::nullopt;
  return oxv::text::ascii_lower(oxv::text::trim(std::string_view(extension).substr(1)));
}

template <size_t N>
bool open_lock_extension_in(const std::filesystem::path& path, const std::array<std::string_view, N>& list) {
  const auto extension = open_lock_extension(path);
  return extension && std::find(list.begin(), list.end(), *extension) != list.end();
}

// At most `cap` bytes of a regular file; FIFOs and devices are never opened for long.
std::optional<std::string> open_lock_read(const std::filesystem::path& path, size_t cap) {
  // O_NONBLOCK keeps the open from waiting for a writer on a FIFO, and O_NOCTTY keeps a terminal
  // from becoming the controlling one. The type is then checked on the open descriptor, so it is
  // the checked file that gets read even if the path is replaced meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buffer[16 * 1024];
  while (out.size() < cap) {
    const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, cap - out.size()));
    if (got < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop, so after an error the caller gets the bytes
    // read up to then.
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return out;
}

// Signal 0 delivers nothing and only tests whether the process can be signalled; EPERM means that
// it exists but may not be signalled by us. The pid must have passed open_lock_pid, since kill
// treats zero and negative values as process groups.
bool open_lock_process_alive(uint64_t pid) {
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

std::filesystem::path open_lock_canonical_or_same(const std::filesystem::path& path) {
  auto canonical = oxv::fs::canonical(path);
  return canonical ? *canonical : path;
}

std::optional<uint64_t> open_lock_pid(const oxv::Json& value) {
  // Only whole numbers written as integers: a negative, fractional or zero pid is no editor.
  if (!value.is_number_unsigned() && !value.is_number_integer()) return std::nullopt;
  const auto pid = oxv::json::as_u64(value);
  // The upper limit keeps the later cast to pid_t positive.
  if (!pid || *pid < 1 || *pid > 2147483647) return std::nullopt;
  return pid;
}

// Any flaw in one registry moves on to the next folder instead of ending the search. A registry
// left behind by a process that has ended is ignored through its pid, so it does not keep
// documents locked.
std::optional<OfficeOpenLockStatus> open_lock_registry_lock(const std::filesystem::path& path,
                                                            std::string_view display_name) {
  const std::filesystem::path target = open_lock_canonical_or_same(path);
  for (const auto& folder : editor_user_data_dirs()) {
    const std::filesystem::path registry = folder / "open-documents.json";
    const auto text = open_lock_read(registry, kOpenLockRegistryCap);
    if (!text) continue;
    auto parsed = oxv::json::parse(*text);
    if (!parsed || !parsed->is_object()) continue;
    const auto pid_value = parsed->find("pid");
    if (pid_value == parsed->end()) continue;
    const auto pid = open_lock_pid(*pid_value);
    if (!pid || !open_lock_process_alive(*pid)) continue;
    const auto paths = parsed->find("paths");
    if (paths == parsed->end() || !paths->is_array()) continue;
    for (const auto& item : *paths) {
      if (!item.is_string()) continue;
      // Both sides are resolved, so a document opened through a symbolic link still matches its
      // real path. A path that cannot be resolved is compared as written.
      if (open_lock_canonical_or_same(item.get<std::string>()) != target) continue;
      OfficeOpenLockStatus status = OfficeOpenLockStatus::unlocked(path);
      status.status = "locked";
      status.locked = true;
      status.reason = "quillmark_open_tab";
      status.lock_path = open_lock_text(registry);
      status.holder_hint = fmt::format("Quillmark (PID {})", *pid);
      status.message = fmt::format(
          "检测到「{}」正在外部编辑器 {} 标签页中打开。直接改写磁盘文件可能被编辑器下次保存覆盖；"
          "请先在外部编辑器中保存并关闭该标签页后再试。",
          display_name, *status.holder_hint);
      return status;
    }
  }
  return std::nullopt;
}

std::optional<std::string> open_lock_owner(const std::filesystem::path& lock_file) {
  const auto bytes = open_lock_read(lock_file, kOpenLockReadCap);
  if (!bytes || bytes->empty()) return std::nullopt;
  const std::string name = lock_file.filename().native();
  if (name.starts_with(".~lock.")) {
    // The owner is the text before the first comma of the first line: "Ann Lee,ann,host" gives
    // "Ann Lee". Without a newline or comma, find returns npos and substr takes all that is left.
    const std::string text = oxv::text::to_valid_utf8(*bytes);
    const std::string_view line = std::string_view(text).substr(0, text.find('\n'));
    return lock_owner_name(line.substr(0, line.find(',')));
  }
  if (name.starts_with("~$")) {
    // Office owner files: one length byte, then the user's name.
    const size_t length = static_cast<unsigned char>((*bytes)[0]);
    // The size must exceed the length because the length byte comes first: a length of 7 needs at
    // least 8 bytes, and the name is bytes 1 to 7.
    if (length < 2 || length > kOpenLockOwnerChars || bytes->size() <= length) return std::nullopt;
    const std::string_view owner = std::string_view(*bytes).substr(1, length);
    if (!oxv::text::is_valid_utf8(owner)) return std::nullopt;
    return lock_owner_name(owner);
  }
  // Names such as ".~report.docx" end here, so their lock is reported without an owner.
  return std::nullopt;
}

bool open_lock_is_stale(const struct stat& info) {
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  const auto now = std::chrono::system_clock::now();
  // A modification time in the future, as after a clock change, counts as fresh. An age of exactly
  // kStaleLockAge is already stale.
  if (modified > now) return false;
  return now - modified >= kStaleLockAge;
}

struct OpenLockWaivers {
  std::mutex mutex;
  // Keyed by the native form of waiver_key. Steady time keeps a change of the wall clock from
  // lengthening or shortening a waiver.
  std::map<std::string, std::chrono::steady_clock::time_point> expiry;

  // The caller must hold `mutex`. A waiver whose end equals `now` is already over.
  void drop_expired(std::chrono::steady_clock::time_point now) {
    std::erase_if(expiry, [now](const auto& item) { return item.second <= now; });
  }
};

OpenLockWaivers& open_lock_waivers() {
  // Allocated once and never freed, so the map stays usable while static objects are being
  // destroyed at exit.
  static auto* const waivers = new OpenLockWaivers();
  return *waivers;
}

locale_t open_lock_utf8_locale() {
  // The built-in C.UTF-8 locale classifies every script; it needs no installed locale data.
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // May be null when newlocale fails; lock_owner_name checks for that and then keeps ASCII letters
  // and digits only.
  return locale;
}

}  // namespace

OfficeOpenLockStatus OfficeOpenLockStatus::unlocked(const std::filesystem::path& path) {
  OfficeOpenLockStatus status;
  status.target_path = open_lock_text(path);
  return status;
}

// Absent optional members are left out rather than written as null, so a reader must test for the
// key.
oxv::Json OfficeOpenLockStatus::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["status"] = status;
  out["locked"] = locked;
  out["target_path"] = target_path;
  if (reason) out["reason"] = *reason;
  if (lock_path) out["lock_path"] = *lock_path;
  if (holder_hint) out["holder_hint"] = *holder_hint;
  out["stale_suspected"] = stale_suspected;
  if (message) out["message"] = *message;
  return out;
}

bool is_office_document_path(const std::filesystem::path& path) {
  return open_lock_extension_in(path, kOpenLockDocumentExtensions);
}

bool is_editor_registry_path(const std::filesystem::path& path) {
  return open_lock_extension_in(path, kOpenLockRegistryExtensions);
}

// The order matters, since check_path_open_lock reports the first candidate that exists. A bare
// file name without a folder yields no candidates.
std::vector<std::filesystem::path> candidate_lockfile_paths(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  const std::filesystem::path folder = path.parent_path();
  const std::string name = path.filename().native();
  if (folder.empty() || name.empty() || !oxv::text::is_valid_utf8(name)) return out;
  // A lock file has no lock file of its own.
  if (name.starts_with("~$") || name.starts_with(".~")) return out;
  const auto add = [&](std::string candidate) {
    const std::filesystem::path full = folder / candidate;
    if (std::find(out.begin(), out.end(), full) == out.end()) out.push_back(full);
  };
  add("~$" + name);
  const std::string stem = path.stem().native();
  const std::string extension = path.extension().native();
  const size_t stem_chars = oxv::text::char_count(stem);
  // Long names lose their first characters behind "~$": with 7 characters "budgets.xlsx" gives
  // "~$udgets.xlsx", with 8 "proposal.docx" gives "~$oposal.docx". Characters are counted, not
  // bytes, so a multi-byte letter is never split.
  if (stem_chars >= 7) {
    const size_t drop = stem_chars == 7 ? 1 : 2;
    const std::string_view rest = std::string_view(stem).substr(oxv::text::first_chars(stem, drop).size());
    add("~$" + std::string(rest) + extension);
  }
  add(".~lock." + name + "#");
  add(".~" + name);
  return out;
}

std::vector<std::filesystem::path> editor_user_data_dirs() {
  // A custom folder replaces the default ones instead of adding to them; a blank value counts as
  // not set.
  if (auto custom = oxv::settings::get("QUILLMARK_USER_DATA"); custom && !oxv::text::trim(*custom).empty()) {
    return {std::filesystem::path(*custom)};
  }
  auto home = oxv::settings::get("HOME");
  if (!home) home = oxv::settings::get("USERPROFILE");
  if (!home) return {};
  const std::filesystem::path support = std::filesystem::path(*home) / "Library" / "Application Support";
  return {support / "Quillmark", support / "Quillmark-Dev", support / "Quillmark Dev"};
}

// Drops every character but letters, digits and a few signs, so line breaks and control characters
// from a lock file never reach a message. The length is checked after cleaning and trimming: "A/B"
// gives "AB", while "A!" shrinks to "A" and gives nothing.
std::optional<std::string> lock_owner_name(std::string_view raw) {
  const locale_t locale = open_lock_utf8_locale();
  std::string kept;
  for (const char32_t c : oxv::text::to_chars32(raw)) {
    const bool sign = c == U' ' || c == U'-' || c == U'.' || c == U'@' || c == U'_';
    // std::isalnum is defined only for unsigned char values and EOF, hence the split at 0x80.
    // U+FFFD, the replacement character, is never taken into a name.
    const bool alnum = c < 0x80 ? std::isalnum(static_cast<int>(c)) != 0
                                : (locale != static_cast<locale_t>(0) && c != 0xFFFD &&
                                   ::iswalnum_l(static_cast<wint_t>(c), locale) != 0);
    if (sign || alnum) oxv::text::append_utf8(kept, c);
  }
  const std::string_view owner = oxv::text::first_chars(oxv::text::trim(kept), kOpenLockOwnerChars);
  if (oxv::text::char_count(owner) < 2) return std::nullopt;
  return std::string(owner);
}

OfficeOpenLockStatus check_path_open_lock(const std::filesystem::path& path) {
  OfficeOpenLockStatus unlocked = OfficeOpenLockStatus::unlocked(path);
  struct stat target_info {};
  // A target that does not exist or cannot be examined is reported as unlocked, so writing a new
  // file is not held up by a lock file already lying there.
  if (::stat(path.c_str(), &target_info) != 0) return unlocked;
  const bool document = is_office_document_path(path);
  const bool registry = is_editor_registry_path(path);
  if (!document && !registry) return unlocked;

  const std::string file_name = path.filename().native();
  const std::string display_name =
      !file_name.empty() && oxv::text::is_valid_utf8(file_name) ? file_name : std::string("当前文档");

  if (registry) {
    if (auto locked = open_lock_registry_lock(path, display_name)) return std::move(*locked);
  }
  // Reached by a pdf that no registry lists; lock files are not looked for there.
  if (!document) return unlocked;

  for (const auto& candidate : candidate_lockfile_paths(path)) {
    struct stat info {};
    if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const auto owner = open_lock_owner(candidate);
    // Age does not lift the lock. A stale file still sets `locked`, and only stale_suspected and
    // the wording of the message differ.
    const bool stale = open_lock_is_stale(info);
    const std::string suffix = owner ? fmt::format("（占用者：{}）", *owner) : std::string();
    OfficeOpenLockStatus status = unlocked;
    status.status = "locked";
    status.locked = true;
    status.reason = "lockfile";
    status.lock_path = open_lock_text(candidate);
    status.holder_hint = owner;
    status.stale_suspected = stale;
    if (stale) {
      status.message = fmt::format(
          "检测到「{}」存在较早的外部打开锁文件{}。若外部办公软件仍在打开该文件，请先保存并关闭；"
          "若确认软件早已关闭，可能是异常退出残留锁，可选择忽略锁继续。",
          display_name, suffix);
    } else {
      status.message = fmt::format(
          "检测到「{}」正在外部办公软件（如 PowerPoint / WPS / LibreOffice）中打开{}。"
          "继续写入可能导致未保存改动丢失或冲突，请先保存并关闭外部软件后再试。",
          display_name, suffix);
    }
    return status;
  }
  return unlocked;
}

oxv::Status ensure_not_open_locked(const std::filesystem::path& path, bool allow) {
  const OfficeOpenLockStatus status = check_path_open_lock(path);
  // The waiver is looked up only for a locked target that the caller did not allow, so an unlocked
  // path never takes the waiver mutex.
  if (!status.locked || allow || has_active_open_lock_waiver(path)) return {};
  return oxv::fail(fmt::format("office_target_open_locked: {}", status.message.value_or("目标文档正在外部办公软件中打开")));
}

// Grant and lookup must both build their key here; a waiver given through a symbolic link then
// also covers the real path.
std::filesystem::path waiver_key(const std::filesystem::path& path) { return open_lock_canonical_or_same(path); }

void grant_path_open_lock_waiver(const std::filesystem::path& path) {
  grant_path_open_lock_waiver_for(path, std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultWaiver));
}

void grant_path_open_lock_waiver_for(const std::filesystem::path& path, std::chrono::milliseconds duration) {
  const auto now = std::chrono::steady_clock::now();
  // The key is resolved before the mutex is taken, which keeps file system access out of the
  // locked section.
  const std::string key = waiver_key(path).native();
  OpenLockWaivers& waivers = open_lock_waivers();
  std::lock_guard<std::mutex> guard(waivers.mutex);
  waivers.drop_expired(now);
  // A new grant replaces the earlier end even when it comes sooner: one minute granted over a
  // running ten leaves one. A zero or negative duration is over at the next lookup.
  waivers.expiry[key] = now + duration;
}

bool has_active_open_lock_waiver(const std::filesystem::path& path) {
  const auto now = std::chrono::steady_clock::now();
  const std::string key = waiver_key(path).native();
  OpenLockWaivers& waivers = open_lock_waivers();
  std::lock_guard<std::mutex> guard(waivers.mutex);
  waivers.drop_expired(now);
  // Ended waivers have just been erased under the same lock, so mere presence of the key means
  // that the waiver is running.
  return waivers.expiry.contains(key);
}

}  // namespace office_open_lock
