/*
 * Checks a name and base64 content from the front end, writes the decoded bytes to a temporary
 * file and links that file to its final name before attaching it to the session. The order
 * matters: nothing touches the disk until every check has passed, and the final name appears only
 * once the bytes are complete and synced. The clipboard half is independent of this and only turns
 * URIs into path strings.
 */
#include "office_store/conversation_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/text.h"
#include "common/url.h"
#include "converter_bridge/format_converter.h"
#include "office_store/session.h"
#include "platform/clipboard.h"

namespace office_store {
namespace {

std::string attachment_errno_text() { return std::strerror(errno); }

// Takes short writes by dropping the n bytes already accepted and going round again. The sync
// comes before the caller links the file, so the final name is not given to content that has yet
// to reach the disk.
oxv::Status attachment_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return oxv::fail(attachment_errno_text());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return oxv::fail(attachment_errno_text());
  return {};
}

// The existing file under the name: equal bytes are used as they are, anything else is left alone.
oxv::Status attachment_compare_existing(const std::filesystem::path& target, std::string_view content) {
  // The limit is the new content's own size, so a longer existing file comes back as too_large,
  // which already proves that the bytes differ.
  auto existing = oxv::fs::read_regular_file(target, content.size());
  if (!existing) {
    if (existing.error().kind == oxv::fs::ReadErrorKind::too_large) return oxv::fail("已有附件内容冲突，未覆盖");
    return oxv::fail(existing.error().cause);
  }
  if (*existing != content) return oxv::fail("已有附件内容冲突，未覆盖");
  return {};
}

// Steps from the exclusive creation of the temporary file to its publication; the caller removes the
// temporary file whatever happens here.
oxv::Status attachment_publish(const std::filesystem::path& temp, const std::filesystem::path& target,
                               std::string_view content) {
  // Created for the owner alone from the start, so no other user can open it before it is restricted.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return oxv::fail(fmt::format("创建附件失败: {}", attachment_errno_text()));
  if (auto restricted = format_converter::restrict_to_owner(temp); !restricted) {
    ::close(fd);
    return restricted;
  }
  auto written = attachment_write_all(fd, content);
  // A failed close counts as a failed save, but it does not replace an earlier write error, which
  // says more about the cause.
  if (::close(fd) != 0 && written) written = oxv::fail(attachment_errno_text());
  if (!written) return oxv::fail(fmt::format("保存附件失败: {}", written.error()));
  // A hard link fails with EEXIST when the name is taken, where a rename would silently replace
  // the file.
  if (::link(temp.c_str(), target.c_str()) != 0) {
    if (errno == EEXIST) return attachment_compare_existing(target, content);
    return oxv::fail(fmt::format("发布附件失败: {}", attachment_errno_text()));
  }
  return {};
}

}  // namespace

bool is_valid_attachment_name(std::string_view name) {
  if (oxv::text::trim(name).empty() || name == "." || name == "..") return false;
  // Counted in bytes, not characters: 240 bytes hold 80 Chinese characters of three bytes each.
  if (name.size() > kAttachmentNameMaxBytes) return false;
  for (std::size_t i = 0; i < name.size();) {
    const auto ch = oxv::text::char_at(name, i);
    if (ch.c < 0x20 || (ch.c >= 0x7F && ch.c <= 0x9F)) return false;
    if (std::u32string_view(U"/\\:<>\"|?*").find(ch.c) != std::u32string_view::npos) return false;
    i += ch.len;
  }
  if (name.ends_with('.') || name.ends_with(' ')) return false;
  // Windows reserves device names whatever extension follows, so the part before the first dot
  // decides: "con.tar.gz" is refused, "console.txt" passes.
  const std::string base = oxv::text::ascii_upper(name.substr(0, name.find('.')));
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return false;
  if (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' && base[3] <= '9') {
    return false;
  }
  return true;
}

oxv::Result<std::vector<ReferenceEntry>> conversation_file_import(std::string_view session_id, std::string_view name,
                                                                  std::string_view content_base64) {
  OXV_TRY_VOID(office_session_get(session_id));
  if (!is_valid_attachment_name(name)) return oxv::fail("附件文件名无效");
  // The byte size is compared first because it costs nothing; characters are counted only when it
  // is over the limit.
  if (content_base64.size() > kAttachmentBase64MaxChars &&
      oxv::text::char_count(content_base64) > kAttachmentBase64MaxChars) {
    return oxv::fail("粘贴或浏览器附件不能超过 32 MB；大文件请使用添加资料或桌面拖入");
  }
  auto content = oxv::crypto::base64_decode(content_base64);
  if (!content) return oxv::fail("附件内容编码无效");
  // Still needed after the length check: 44739244 characters without padding decode to 33554433
  // bytes, one over the limit.
  if (content->size() > kAttachmentMaxBytes) return oxv::fail("附件不能超过 32 MB");

  const std::filesystem::path folder = reference_dir(session_id) / "files" / oxv::crypto::sha256_hex(*content);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return oxv::fail(fmt::format("创建附件目录失败: {}", ec.message()));
  const std::filesystem::path target = folder / std::string(name);
  // Placed in the target's own folder because a hard link can't cross file systems.
  const std::filesystem::path temp = folder / (".incoming-" + new_id("file"));
  // After a successful link the content has two names, so removing the temporary one leaves the
  // target in place.
  auto published = attachment_publish(temp, target, *content);
  ::unlink(temp.c_str());
  if (!published) return oxv::fail(published.error());
  return office_reference_attach(session_id, {oxv::text::to_valid_utf8(target.native())});
}

}  // namespace office_store

namespace conversation_input {

std::string file_uri_path(std::string_view uri) {
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos || !oxv::text::equal_ignoring_ascii_case(uri.substr(0, colon), "file")) return {};
  std::string_view rest = uri.substr(colon + 1);
  // Drops the authority up to the next slash: "//host/a%20b?x" becomes "/a%20b?x", and in the end
  // "/a b".
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // Cut before decoding, so an encoded "%3F" or "%23" stays part of the file name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  return oxv::text::to_valid_utf8(oxv::url::percent_decode(rest));
}

oxv::Result<std::vector<std::string>> clipboard_files() {
  const std::vector<std::string> uris = platform::clipboard_uri_list();
  if (uris.size() > kClipboardMaxItems) return oxv::fail("一次最多粘贴 64 个文件");
  std::vector<std::string> paths;
  for (const auto& uri : uris) {
    std::string path = file_uri_path(uri);
    if (!path.empty()) paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace conversation_input
