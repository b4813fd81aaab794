/*
 * Opens the directory that holds a deck and publishes files into it through the resulting handle.
 * A folder below the given root is reached from the root's own handle; one outside it, or given
 * without a root, is opened directly by path. The returned DeckFolder also records the path and
 * the root that applied, which deck_refusal_text reads to word its messages.
 */
#include "office_engine/deck_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/text.h"

namespace office_engine {

namespace {

namespace stdfs = std::filesystem;

std::string folder_shown(const stdfs::path& path) { return oxv::text::to_valid_utf8(path.native()); }

// A bare file name such as "a.pptx" has no parent path, so the current directory stands in for it.
stdfs::path folder_of(const stdfs::path& deck) { return deck.has_parent_path() ? deck.parent_path() : stdfs::path("."); }

}  // namespace

std::expected<DeckFolder, DeckFolderError> open_deck_folder(const stdfs::path& deck, const std::optional<DeckRoot>& root,
                                                            bool create) {
  using Failed = std::unexpected<DeckFolderError>;
  DeckFolder out;
  out.folder = folder_of(deck);
  out.root = root;
  if (root) {
    if (auto below = oxv::fs::relative_below(out.folder, root->path)) {
      auto top = oxv::fs::BeneathDir::open(root->path);
      if (!top)
        return Failed({fmt::format("{}根目录无法访问：{} ({})", root->label, folder_shown(root->path), top.error()), false});
      auto opened = create ? top->make_dirs(*below) : top->open_dir(*below);
      // The refusal text is built from out, so its folder and root have to be set before this
      // point, even though dir is still unfilled.
      if (!opened)
        return Failed({deck_refusal_text(out, out.folder, opened.error(), create ? "建目录失败" : "打开目录失败"),
                       opened.error().not_found()});
      out.dir = std::move(*opened);
      return out;
    }
    // The deck lies outside the root, so the root is dropped; later refusals then name the folder
    // itself under the generic label.
    out.root.reset();
  }
  // A folder the user named outside every root: made and opened as given, as before.
  if (create) {
    std::error_code ec;
    stdfs::create_directories(out.folder, ec);
    if (ec) return Failed({fmt::format("mkdir \"{}\": {}", folder_shown(out.folder), ec.message()), false});
  }
  auto opened = oxv::fs::BeneathDir::open(out.folder);
  if (!opened) {
    std::error_code ec;
    // The open error serves as message text here, so the missing flag comes from a separate
    // lookup, using the overload that does not throw.
    const bool missing = !stdfs::exists(out.folder, ec);
    return Failed({fmt::format("打开目录失败 {}: {}", folder_shown(out.folder), opened.error()), missing});
  }
  out.dir = std::move(*opened);
  return out;
}

std::string deck_refusal_text(const DeckFolder& folder, const stdfs::path& path, const oxv::fs::BeneathError& error,
                              std::string_view what) {
  if (error.link_met()) {
    const stdfs::path& root = folder.root ? folder.root->path : folder.folder;
    const std::string_view label = folder.root ? std::string_view(folder.root->label) : std::string_view("目录");
    return fmt::format("路径途中遇到符号链接或被替换的目录，已拒绝（未写入任何内容）：{}（{}根 {}）", folder_shown(path), label,
                       folder_shown(root));
  }
  return fmt::format("{} {}: {}", what, folder_shown(path), error.cause());
}

// A failed stat is not an error in itself, because a file being created has nothing at its name
// yet; such a call goes on to the write.
oxv::fs::Beneath<void> publish_in_folder(const oxv::fs::BeneathDir& dir, const stdfs::path& name, std::string_view bytes,
                                         bool keep_mode) {
  // A link at the name would only be replaced by the rename, but the model chose that name: say so
  // rather than quietly turning its link into our file.
  if (auto st = dir.stat(name); st && S_ISLNK(st->st_mode)) return std::unexpected(oxv::fs::BeneathError{ELOOP, name, {}});
  oxv::fs::BeneathWriteOptions options;
  options.keep_mode = keep_mode;
  return dir.write_atomic(name, bytes, options);
}

}  // namespace office_engine
