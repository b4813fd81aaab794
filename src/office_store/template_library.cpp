/*
 * Keeps a folder of presentation templates and ties its files to sessions. Listing the folder
 * rebuilds the entries, so an id is looked up by listing again. A new file comes in as a synced
 * private copy that then takes a free library name, so concurrent imports can't overwrite each
 * other. Import, use and promotion attach the library path to the session as a template reference,
 * find that reference by its path text and select it. This match needs the same canonical path
 * text on both sides.
 */
#include "office_store/template_library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/text.h"
#include "office_store/session.h"

namespace office_store {
namespace {

constexpr std::size_t kTemplateNameAttempts = 10000;

std::string template_path_text(const std::filesystem::path& path) { return oxv::text::to_valid_utf8(path.native()); }

// Reads up to buffer.size() bytes, retrying on interruption; -1 on error.
ssize_t template_read_full(int fd, char* buffer, std::size_t size) {
  // A single read may return fewer bytes than asked before the end of the file. Filling the buffer
  // here means that a short count marks the end, so two files read in step stay aligned.
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Same size and same bytes, compared in 16 KiB reads up to the first difference; false when either
// cannot be read.
bool template_same_content(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto fa = oxv::fs::open_regular_file(a);
  if (!fa) return false;
  auto fb = oxv::fs::open_regular_file(b);
  if (!fb) {
    ::close(*fa);
    return false;
  }
  bool same = false;
  struct stat sa{}, sb{};
  if (::fstat(*fa, &sa) == 0 && ::fstat(*fb, &sb) == 0 && sa.st_size == sb.st_size) {
    std::array<char, 16384> ba{}, bb{};
    while (true) {
      const ssize_t na = template_read_full(*fa, ba.data(), ba.size());
      const ssize_t nb = template_read_full(*fb, bb.data(), bb.size());
      // The negative counts are tested first, since memcmp would take -1 as a huge length. Equal
      // counts of 0 mean that both files ended without a difference, so two empty files count as
      // the same.
      if (na < 0 || nb < 0 || na != nb || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) break;
      if (na == 0) {
        same = true;
        break;
      }
    }
  }
  ::close(*fa);
  ::close(*fb);
  return same;
}

// A private copy of the source inside the library folder, written and synced before any name points to
// it; the error is the system's text.
oxv::Status template_copy_to(const std::filesystem::path& source, const std::filesystem::path& temp) {
  auto in = oxv::fs::open_regular_file(source);
  if (!in) return oxv::fail(in.error().cause);
  // O_EXCL makes the open fail when the name exists, so the copy can't write into a file or
  // through a link already there.
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    const std::string cause = std::strerror(errno);
    ::close(*in);
    return oxv::fail(cause);
  }
  std::array<char, 65536> buffer{};
  std::string cause;
  while (cause.empty()) {
    const ssize_t n = template_read_full(*in, buffer.data(), buffer.size());
    if (n < 0) {
      cause = std::strerror(errno);
      break;
    }
    if (n == 0) break;
    // write may take only part of the buffer: if it accepts 4096 of 65536 bytes, the next round
    // starts at offset 4096. A failure sets cause, which also ends the outer loop.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        cause = std::strerror(errno);
        break;
      }
      done += w;
    }
  }
  // Sync and close can report write errors that the writes did not, so both count as a failed
  // copy; the first error is kept. The partial file stays for the caller to remove.
  if (cause.empty() && ::fsync(out) != 0) cause = std::strerror(errno);
  if (::close(out) != 0 && cause.empty()) cause = std::strerror(errno);
  ::close(*in);
  if (!cause.empty()) return oxv::fail(cause);
  return {};
}

// Gives the finished copy its library name without ever replacing a file of that name: 0, or the errno
// (EEXIST when the name is taken).
int template_publish(const std::filesystem::path& temp, const std::filesystem::path& target, bool& temp_consumed) {
  // link fails with EEXIST on a taken name in one step, so no gap opens between test and use.
  // After it succeeds the temp name still exists and the caller has to unlink it.
  if (::link(temp.c_str(), target.c_str()) == 0) return 0;
  const int link_error = errno;
  if (link_error != EPERM && link_error != EOPNOTSUPP && link_error != ENOSYS) return link_error;
  // File systems without hard links: a rename that refuses an existing target.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    temp_consumed = true;
    return 0;
  }
  return errno;
}

// The canonical form equals the path office_templates gives for the same file, so a reference
// attached after an import is matched again when the template is used or deleted.
oxv::Result<std::filesystem::path> template_resolved(const std::filesystem::path& path) {
  auto canonical = oxv::fs::canonical(path);
  if (!canonical) return oxv::fail(fmt::format("模板库路径解析失败: {}", canonical.error()));
  return *canonical;
}

std::optional<TemplateLibraryEntry> template_entry_of(const std::filesystem::path& path) {
  auto canonical = oxv::fs::canonical(path);
  if (!canonical) return std::nullopt;
  auto extension = template_extension(*canonical);
  if (!extension) return std::nullopt;
  struct statx stx{};
  if (::statx(AT_FDCWD, canonical->c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) return std::nullopt;
  TemplateLibraryEntry entry;
  entry.id = template_id(*canonical);
  entry.path = template_path_text(*canonical);
  entry.title = path_display_name(*canonical);
  entry.extension = *extension;
  entry.size_bytes = stx.stx_size;
  // A file system that keeps no creation time leaves the bit out of the mask.
  entry.time.created = (stx.stx_mask & STATX_BTIME) != 0 ? system_time_ms(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec) : 0;
  entry.time.updated = system_time_ms(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
  return entry;
}

// An id is a hash and can't be turned back into a name, so the folder is listed and compared. A
// file renamed in the meantime has another id and is not found.
oxv::Result<TemplateLibraryEntry> template_find(std::string_view template_id) {
  OXV_TRY(auto templates, office_templates());
  for (auto& entry : templates) {
    if (entry.id == template_id) return std::move(entry);
  }
  return oxv::fail("模板库记录不存在");
}

const ReferenceEntry* template_reference_with_path(const std::vector<ReferenceEntry>& entries, std::string_view path) {
  for (const auto& entry : entries) {
    if (entry.path == path) return &entry;
  }
  return nullptr;
}

}  // namespace

oxv::Json TemplateLibraryEntry::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["id"] = id;
  out["path"] = path;
  out["title"] = title;
  out["extension"] = extension;
  out["size_bytes"] = size_bytes;
  out["time"] = oxv::encode(time);
  return out;
}

// Only the file name counts: new content under the same name keeps the id.
std::string template_id(const std::filesystem::path& canonical_path) {
  const std::string name = canonical_path.filename().native();
  std::string bytes = oxv::text::is_valid_utf8(name) ? name : std::string();
  bytes += '\xFF';
  return fmt::format("tpl_{:x}", oxv::crypto::siphash13(bytes));
}

std::optional<std::string> template_extension(const std::filesystem::path& path) {
  const std::string raw = path.extension().native();
  // Covers a missing extension and the lone dot of "deck."; "Deck.PPTX" passes and gives "pptx".
  if (raw.size() < 2) return std::nullopt;
  std::string ext = oxv::text::ascii_lower(std::string_view(raw).substr(1));
  if (ext == "pptx" || ext == "potx") return ext;
  return std::nullopt;
}

// The rest below a millisecond is cut off: 1 s and 2500000 ns give 1002.
uint64_t system_time_ms(int64_t seconds, uint32_t nanoseconds) {
  if (seconds < 0) return 0;
  return static_cast<uint64_t>(seconds) * 1000 + nanoseconds / 1000000;
}

oxv::Result<std::vector<TemplateLibraryEntry>> office_templates() {
  std::vector<TemplateLibraryEntry> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(templates_dir(), ec);
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return oxv::fail(fmt::format("模板库读取失败: {}", ec.message()));
  for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return oxv::fail(fmt::format("模板库读取失败: {}", ec.message()));
    std::error_code type_ec;
    // A link in the library is not listed: only the folder's own regular files are its templates.
    if (it->symlink_status(type_ec).type() != std::filesystem::file_type::regular) continue;
    if (!template_extension(it->path())) continue;
    if (auto entry = template_entry_of(it->path())) out.push_back(std::move(*entry));
  }
  std::sort(out.begin(), out.end(), [](const TemplateLibraryEntry& a, const TemplateLibraryEntry& b) {
    if (a.time.updated != b.time.updated) return a.time.updated > b.time.updated;
    return a.title < b.title;
  });
  return out;
}

// Checks the source, then reuses a library file or adds a copy. Links are resolved first, so the
// name and extension are those of the real file. The check also runs before the folder is created,
// so a refused source leaves nothing behind.
oxv::Result<std::filesystem::path> import_template_file(const std::filesystem::path& source) {
  auto canonical = oxv::fs::canonical(source);
  if (!canonical) {
    return oxv::fail(fmt::format("模板文件无法访问 {}: {}", template_path_text(source), canonical.error()));
  }
  OXV_TRY_VOID(validate_template_file(*canonical, "template"));
  std::error_code ec;
  std::filesystem::create_directories(templates_dir(), ec);
  if (ec) return oxv::fail(fmt::format("创建模板库失败: {}", ec.message()));
  // The source path is canonical, so the folder must be too, or a library reached through a link
  // would not be recognised as containing it.
  auto library_canonical = oxv::fs::canonical(templates_dir());
  const std::filesystem::path library = library_canonical ? *library_canonical : templates_dir();
  if (oxv::fs::is_within(*canonical, library)) return *canonical;

  const std::string name = canonical->filename().native();
  if (!oxv::text::is_valid_utf8(name)) return oxv::fail("模板文件名无效");
  std::string stem = canonical->stem().native();
  if (stem.empty() || !oxv::text::is_valid_utf8(stem)) stem = "template";
  // Used for numbered names only: a second "Deck.PPTX" with other content becomes "Deck-2.pptx".
  const std::string extension = template_extension(*canonical).value_or("pptx");

  // The copy is made once, under a name no listing shows, and only then linked to a free library name:
  // a name another import takes meanwhile is compared again instead of being overwritten.
  std::optional<std::filesystem::path> temp;
  // Set when a rename has moved the copy away, which leaves the guard nothing to unlink.
  bool temp_consumed = false;
  struct TempGuard {
    std::optional<std::filesystem::path>& temp;
    bool& consumed;
    ~TempGuard() {
      if (temp && !consumed) ::unlink(temp->c_str());
    }
  } guard{temp, temp_consumed};

  // If deck.pptx and deck-2.pptx hold other content, attempts 0 and 1 pass them by and attempt 2
  // takes deck-3.pptx. A file with equal content under one of the tried names ends the search, so
  // importing the same file again adds no copy.
  for (std::size_t attempt = 0; attempt < kTemplateNameAttempts; ++attempt) {
    const std::string candidate = attempt == 0 ? name : fmt::format("{}-{}.{}", stem, attempt + 1, extension);
    const std::filesystem::path target = library / candidate;
    struct stat st{};
    if (::lstat(target.c_str(), &st) == 0) {
      if (template_same_content(target, *canonical)) return template_resolved(target);
      continue;
    }
    if (!temp) {
      // temp is set before the copying starts, so the guard also removes a copy that failed
      // halfway.
      temp = library / fmt::format(".import-{}.tmp", new_id("file"));
      if (auto copied = template_copy_to(*canonical, *temp); !copied) {
        return oxv::fail(fmt::format("复制模板到模板库失败: {}", copied.error()));
      }
    }
    const int published = template_publish(*temp, target, temp_consumed);
    if (published == 0) return template_resolved(target);
    if (published != EEXIST) return oxv::fail(fmt::format("复制模板到模板库失败: {}", std::strerror(published)));
    // The name was taken between lstat and publishing. Equal bytes mean that file is used;
    // otherwise the next number is tried with the copy already made.
    if (template_same_content(target, *temp)) return template_resolved(target);
  }
  return oxv::fail("模板库中同名模板过多，请先清理后重试");
}

// The session is looked up first, so an unknown one adds no files to the library. A path that
// fails ends the call before anything is attached; files copied before it stay in the library. Of
// several paths, the last that is not blank becomes the selected template.
oxv::Result<std::vector<ReferenceEntry>> office_template_import(std::string_view session_id,
                                                                const std::vector<std::string>& paths) {
  OXV_TRY_VOID(office_session_get(session_id));
  std::vector<std::string> imported;
  for (const std::string& given : paths) {
    const std::string_view trimmed = oxv::text::trim(given);
    if (trimmed.empty()) continue;
    OXV_TRY(const auto library_path, import_template_file(std::filesystem::path(std::string(trimmed))));
    imported.push_back(template_path_text(library_path));
  }
  OXV_TRY(auto entries, office_reference_attach_with_purpose(session_id, imported, std::string("template")));
  if (!imported.empty()) {
    if (const ReferenceEntry* entry = template_reference_with_path(entries, imported.back())) {
      return select_session_template(session_id, entry->id);
    }
  }
  return entries;
}

// Two ids are in play: the library id finds the file, and the id of the attached reference selects
// it in the session.
oxv::Result<std::vector<ReferenceEntry>> office_template_use(std::string_view session_id, std::string_view template_id) {
  OXV_TRY(const TemplateLibraryEntry library_entry, template_find(template_id));
  OXV_TRY(const auto entries,
          office_reference_attach_with_purpose(session_id, {library_entry.path}, std::string("template")));
  const ReferenceEntry* entry = template_reference_with_path(entries, library_entry.path);
  if (entry == nullptr) return oxv::fail("模板加入会话失败");
  return select_session_template(session_id, entry->id);
}

// The library copy is attached before the old reference is removed, so a failure up to that point
// leaves the original reference in place.
oxv::Result<std::vector<ReferenceEntry>> office_template_promote(std::string_view session_id,
                                                                 std::string_view reference_id) {
  OXV_TRY(const ReferenceEntry original, office_reference_get(session_id, reference_id));
  OXV_TRY(const auto library_path, import_template_file(std::filesystem::path(original.path)));
  const std::string library_text = template_path_text(library_path);
  OXV_TRY(const auto entries, office_reference_attach_with_purpose(session_id, {library_text}, std::string("template")));
  const ReferenceEntry* entry = template_reference_with_path(entries, library_text);
  if (entry == nullptr) return oxv::fail("模板提升失败");
  const std::string promoted_id = entry->id;
  // An equal id means the reference already is the one for the library file and must stay.
  // is_safe_id is tested because the id becomes part of a path to unlink.
  if (promoted_id != reference_id && is_safe_id(reference_id)) {
    // The session now refers to the library copy instead of the original file.
    ::unlink((reference_dir(session_id) / (std::string(reference_id) + ".json")).c_str());
  }
  return select_session_template(session_id, promoted_id);
}

// The file goes first: if that fails, the references stay and the error is returned. The clean-up
// after it passes over a missing reference folder and unreadable lists or records without failing
// the call.
oxv::Result<std::vector<TemplateLibraryEntry>> office_template_delete(std::string_view template_id) {
  OXV_TRY(const TemplateLibraryEntry library_entry, template_find(template_id));
  if (::unlink(library_entry.path.c_str()) != 0) {
    return oxv::fail(fmt::format("删除模板失败: {}", std::strerror(errno)));
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(office_root() / "reference", ec);
  if (!ec) {
    for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      if (it->symlink_status(type_ec).type() != std::filesystem::file_type::directory) continue;
      auto files = list_json_files(it->path());
      if (!files) continue;
      for (const auto& file : *files) {
        auto record = read_record<ReferenceEntry>(file);
        // Only the library path itself matches; a reference to an original outside the library
        // stays, even if its content is the same.
        if (!record || record->path != library_entry.path) continue;
        ::unlink(file.c_str());
        (void)touch_session(record->session_id);
      }
    }
  }
  return office_templates();
}

// Selecting comes first and hands back the entries. These are local values, so the changes made
// here last only through save_reference_entry, and the final listing is read after that.
oxv::Result<std::vector<ReferenceEntry>> office_template_configure(std::string_view session_id,
                                                                   std::string_view reference_id,
                                                                   std::optional<oxv::Json> template_options,
                                                                   std::optional<oxv::Json> template_probe) {
  OXV_TRY(auto entries, select_session_template(session_id, reference_id));
  const uint64_t now = now_ms();
  auto it = std::find_if(entries.begin(), entries.end(), [&](const ReferenceEntry& e) { return e.id == reference_id; });
  if (it == entries.end()) return oxv::fail("模板记录不存在");
  it->template_options = std::move(template_options);
  it->template_probe = std::move(template_probe);
  it->time.updated = now;
  OXV_TRY_VOID(save_reference_entry(*it));
  (void)touch_session(session_id);
  return office_references(session_id);
}

}  // namespace office_store
