/*
 * Keeps an imported package beside its project, so that later text edits can be checked against
 * the original. Both entry points obtain the source bytes again, from a path or an open
 * descriptor, and hand them to one shared routine. That routine verifies the hash, inventories the
 * package, stores the source and baseline copies, filters the text bindings and writes the
 * manifest last. The project's entry file, pages and media must already be on disk, since they are
 * read back from there. Project reads pass through one function that confines them to the root.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/text.h"
#include "common/zip.h"
#include "pptd/convert/convert.h"
#include "pptd/roundtrip/roundtrip.h"

namespace pptd::roundtrip {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxPackageParts = 10000;
// This is 20 MiB per part against 256 MiB in total, so twelve parts of full size fit (240 MiB) and
// a thirteenth does not (260 MiB).
constexpr uint64_t kMaxPackagePartBytes = 20971520;
constexpr uint64_t kMaxPackageTotalBytes = 268435456;
// Written word for word into the manifest, so changing the text also changes the manifest's hash.
constexpr std::string_view kSupportedEdit =
    "bound single-paragraph single-run plain text payload; all formatting and structural properties unchanged";

std::string retain_errno_text(int err) { return std::strerror(err); }

// Fails if the directory already exists, which stops a second retention over the same project
// before any file is replaced.
oxv::Status retain_make_dir(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return oxv::fail(retain_errno_text(errno));
  return {};
}

}  // namespace

// Judges the text alone and does not touch the disk, so symlinks need the separate checks in
// read_project_file. "a//b/./c" passes, while "./a", "/a", "a/../b" and "c:a" do not.
bool is_plain_relative_path(std::string_view text) {
  if (text.empty() || text.find('\\') != std::string_view::npos || text.find(':') != std::string_view::npos) {
    return false;
  }
  if (text.front() == '/') return false;
  // Components as a path reader sees them: empty ones (repeated "/") and a "." after the first
  // component are absorbed; a leading "." component or any ".." refuses the text. Names that merely
  // begin with a dot (the package's "_rels/.rels") are normal names.
  bool any = false;
  bool first = true;
  std::size_t from = 0;
  while (from <= text.size()) {
    const auto slash = text.find('/', from);
    const std::string_view part = text.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    // One past the end finishes the loop after the last component. Stopping at size() instead
    // would add an empty round.
    from = slash == std::string_view::npos ? text.size() + 1 : slash + 1;
    if (part.empty()) continue;
    if (part == "..") return false;
    if (part == ".") {
      if (first) return false;
      continue;
    }
    first = false;
    any = true;
  }
  return any;
}

std::string sha256_hex(std::string_view bytes) { return oxv::crypto::sha256_hex(bytes); }

// Reads one file below `root`, at most `limit` bytes. `root` must be spelled as an absolute path
// without symlinks, because it is compared with the canonical path of the file and only normalized
// lexically; a relative root makes each read fail as an escape.
oxv::Result<std::string> read_project_file(const fs::path& root, std::string_view relative, uint64_t limit) {
  const std::string rel(relative);
  if (!is_plain_relative_path(relative)) return oxv::fail("Unsafe project path: " + rel);
  const fs::path joined = root / rel;
  std::error_code ec;
  const fs::path canonical = fs::canonical(joined, ec);
  if (ec) return oxv::fail(rel + ": " + ec.message());
  const fs::path base = root.lexically_normal();
  auto b = base.begin();
  auto c = canonical.begin();
  bool inside = true;
  // Compares whole components rather than characters, so a root "/a/proj" does not accept
  // "/a/proj2/x".
  for (; b != base.end(); ++b, ++c) {
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
    if (c == canonical.end() || *b != *c) {
      inside = false;
      break;
    }
  }
  struct stat st{};
  // Looks at the path as joined, since the canonical one has its links already resolved. A final
  // component that is a link is refused even if its target lies inside the root; a linked folder
  // on the way is judged by the containment test alone.
  if (::lstat(joined.c_str(), &st) != 0) return oxv::fail(retain_errno_text(errno));
  if (!inside || S_ISLNK(st.st_mode)) return oxv::fail("Project file is a symlink or escapes root: " + rel);
  // Opened without blocking and without following a link, then checked on the open descriptor: a FIFO
  // or a device put in place of a project file is refused instead of stalling the reader.
  auto opened = oxv::fs::open_regular_file(canonical, true);
  if (!opened) {
    if (opened.error().not_regular) return oxv::fail("Project path is not a regular file: " + rel);
    return oxv::fail(opened.error().cause);
  }
  // The descriptor is closed before the result is examined, so the error returns below do not leak
  // it.
  auto bytes = oxv::fs::read_open_file(*opened, limit);
  ::close(*opened);
  if (!bytes) {
    if (bytes.error().kind == oxv::fs::ReadErrorKind::too_large) return oxv::fail("Project file exceeds size bound: " + rel);
    return oxv::fail(bytes.error().cause);
  }
  return std::move(*bytes);
}

// Adds context to the parser's message, as both the entry file and the pages go through here.
oxv::Result<oxv::Json> parse_json_baseline(std::string_view bytes) {
  auto parsed = oxv::json::parse(bytes);
  if (!parsed) return oxv::fail("Source-preserving import expects its JSON baseline: " + parsed.error());
  return std::move(*parsed);
}

// Lists the parts in archive order with name, size and hash. Each entry is decompressed in full,
// so a package with one unreadable part is refused as a whole.
oxv::Result<std::vector<oxv::Json>> package_part_inventory(std::string_view bytes) {
  oxv::zip::ReadOptions options;
  options.max_entries = kMaxPackageParts;
  options.too_many_entries_text = "Package has too many parts";
  OXV_TRY(const oxv::zip::Reader archive, oxv::zip::Reader::from_view(bytes, options));
  if (archive.size() > kMaxPackageParts) return oxv::fail("Package has too many parts");
  std::vector<oxv::Json> parts;
  std::set<std::string> seen;
  uint64_t total = 0;
  for (std::size_t i = 0; i < archive.size(); ++i) {
    const oxv::zip::Entry& entry = archive.entries()[i];
    std::string_view trimmed = entry.name;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    // Duplicates are judged by the exact entry name, trailing slash included. A repeated name
    // would leave open which content the name stands for.
    if (!is_plain_relative_path(trimmed) || !oxv::zip::is_safe_name(entry.name) || !seen.insert(entry.name).second ||
        entry.is_symlink()) {
      return oxv::fail("Unsafe, duplicate or symlink package part: " + entry.name);
    }
    // Tested before the addition, because a wrapped sum would slip under the total bound.
    if (total > UINT64_MAX - entry.uncompressed_size) return oxv::fail("Package size overflow");
    total += entry.uncompressed_size;
    // Works on the declared sizes, so an oversized package is refused before the offending part is
    // decompressed.
    if (total > kMaxPackageTotalBytes || entry.uncompressed_size > kMaxPackagePartBytes) {
      return oxv::fail("Package exceeds decompression bounds");
    }
    OXV_TRY(oxv::zip::EntryStream stream, archive.open_entry(i, kMaxPackagePartBytes + 1));
    auto content = stream.read_all();
    if (!content) {
      const auto fault = stream.fault();
      if (fault == oxv::zip::StreamFault::longer_than_declared || fault == oxv::zip::StreamFault::shorter_than_declared) {
        return oxv::fail("Package part size mismatch");
      }
      return oxv::fail(content.error());
    }
    // Ties the declared size to the bytes actually produced, so the recorded size and hash
    // describe the same content.
    if (content->size() != entry.uncompressed_size || content->size() > kMaxPackagePartBytes) {
      return oxv::fail("Package part size mismatch");
    }
    oxv::Json record = oxv::Json::object();
    record["name"] = entry.name;
    record["size"] = entry.uncompressed_size;
    record["sha256"] = sha256_hex(*content);
    parts.push_back(std::move(record));
  }
  return parts;
}

oxv::Result<std::vector<std::string>> list_media_files(const fs::path& root) {
  const fs::path media = root / "media";
  std::error_code ec;
  struct stat st{};
  if (::lstat(media.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return oxv::fail(retain_errno_text(errno));
  }
  std::vector<std::string> out;
  fs::directory_iterator it(media, ec);
  if (ec) return oxv::fail(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return oxv::fail(ec.message());
    const auto entry_status = it->symlink_status(ec);
    if (ec) return oxv::fail(ec.message());
    // The status is that of the entry itself, so a symlink is refused along with subfolders;
    // nothing below the first level is listed.
    if (!fs::is_regular_file(entry_status)) return oxv::fail("Imported media must contain regular files only");
    const std::string name = it->path().filename().string();
    if (!oxv::text::is_valid_utf8(name)) return oxv::fail("Non UTF-8 media name");
    out.push_back("media/" + name);
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop without
  // reaching the check inside it. Without this line a partial listing would pass as complete.
  if (ec) return oxv::fail(ec.message());
  // Directory order is unspecified, so sorting keeps the manifest's order stable for the same set
  // of files.
  std::sort(out.begin(), out.end());
  return out;
}

oxv::Status write_new_file(const fs::path& path, std::string_view bytes) {
  return pptd::convert::write_new_file(path, bytes);
}

namespace {

// What the retention does once it holds the source bytes it read again: `root` is the canonical project.
oxv::Result<oxv::Json> retain_read_source(const fs::path& root, const std::string& source,
                                          const std::string& source_sha256,
                                          const std::vector<pptd::convert::TextBinding>& bindings,
                                          const std::function<oxv::Status()>& before_file);

}  // namespace

// Reopens the source by its path. The hash check in the shared routine then tells whether these
// are still the bytes that were imported.
oxv::Result<oxv::Json> retain_source_package(const fs::path& source_path, const fs::path& project_root,
                                             const std::string& source_sha256,
                                             const std::vector<pptd::convert::TextBinding>& bindings,
                                             const std::function<oxv::Status()>& before_file) {
  std::error_code ec;
  const fs::path root = fs::canonical(project_root, ec);
  if (ec) return oxv::fail(ec.message());
  // A bare file name has an empty parent and is refused.
  const fs::path parent = source_path.parent_path();
  if (parent.empty()) return oxv::fail("Source has no parent");
  const std::string file_name = source_path.filename().string();
  if (file_name.empty() || !oxv::text::is_valid_utf8(file_name)) return oxv::fail("Non UTF-8 source name");
  // The parent folder serves as the root here and is passed as spelled, so a source reached
  // through a symlinked folder is refused as escaping it.
  OXV_TRY(const std::string source, read_project_file(parent, file_name, kMaxPackageBytes));
  return retain_read_source(root, source, source_sha256, bindings, before_file);
}

// Rereads through a descriptor the caller already holds, so a file renamed over the path in the
// meantime is not picked up. The descriptor is not closed here and its read position is moved.
oxv::Result<oxv::Json> retain_source_package_from(int source_fd, const fs::path& project_root,
                                                  const std::string& source_sha256,
                                                  const std::vector<pptd::convert::TextBinding>& bindings,
                                                  const std::function<oxv::Status()>& before_file) {
  std::error_code ec;
  const fs::path root = fs::canonical(project_root, ec);
  if (ec) return oxv::fail(ec.message());
  // An earlier read may have left the position at the end, and reading on from there would miss
  // the start of the file.
  if (::lseek(source_fd, 0, SEEK_SET) != 0) return oxv::fail(retain_errno_text(errno));
  auto source = oxv::fs::read_open_file(source_fd, kMaxPackageBytes);
  if (!source) {
    // The first read was within the bound: a source past it now has changed.
    if (source.error().kind == oxv::fs::ReadErrorKind::too_large) {
      return oxv::fail("PPTX changed during import; source retention refused");
    }
    return oxv::fail(source.error().cause);
  }
  return retain_read_source(root, *source, source_sha256, bindings, before_file);
}

namespace {

// Pairs page i of the project with slide i of the package and records which text bindings can be
// edited. A structural mismatch ends the whole retention with an error, whereas a binding whose
// text is unsuitable is just left out.
oxv::Result<oxv::Json> retain_read_source(const fs::path& root, const std::string& source,
                                          const std::string& source_sha256,
                                          const std::vector<pptd::convert::TextBinding>& bindings,
                                          const std::function<oxv::Status()>& before_file) {
  // Comes before any directory is made, so a changed source leaves the project untouched.
  if (sha256_hex(source) != source_sha256) return oxv::fail("PPTX changed during import; source retention refused");
  OXV_TRY(std::vector<oxv::Json> parts, package_part_inventory(source));
  OXV_TRY(const std::vector<std::string> slides, pptd::convert::source_slide_parts(source));

  OXV_TRY(const std::string main_bytes, read_project_file(root, "presentation.pptd", kMaxProjectFileBytes));
  OXV_TRY(const oxv::Json main, parse_json_baseline(main_bytes));
  if (!main.is_object() || !main.contains("pages") || !main["pages"].is_array()) {
    return oxv::fail("Imported manifest has no pages");
  }
  const oxv::Json& page_list = main["pages"];
  // Pages and slides are matched by index below, so unequal counts would pair them wrongly or read
  // past the end of `slides`.
  if (page_list.size() != slides.size()) return oxv::fail("Imported page/source slide count mismatch");

  const fs::path retained = root / "source-ooxml";
  // Parents are created before children, because mkdir makes one level at a time. The "pages"
  // folder is there for baselines such as "baseline/pages/1.page".
  OXV_TRY_VOID(retain_make_dir(retained));
  OXV_TRY_VOID(retain_make_dir(retained / "baseline"));
  OXV_TRY_VOID(retain_make_dir(retained / "baseline" / "pages"));
  OXV_TRY_VOID(write_new_file(retained / "source.pptx", source));
  OXV_TRY(const oxv::zip::Reader archive, oxv::zip::Reader::from_view(source));

  oxv::Json page_bindings = oxv::Json::array();
  std::vector<std::string> page_paths;
  std::set<std::string> seen_pages;
  uint64_t bound_total = 0;
  for (std::size_t i = 0; i < page_list.size(); ++i) {
    // An empty callback is allowed. Otherwise it runs before each page here and again before each
    // file in the later loop, and an error from it stops the work.
    if (before_file) {
      OXV_TRY_VOID(before_file());
    }
    if (!page_list[i].is_string()) return oxv::fail("Imported page path is not a string");
    const std::string page = page_list[i].get<std::string>();
    if (!is_plain_relative_path(page) || !seen_pages.insert(page).second) {
      return oxv::fail("Invalid or duplicate imported page path");
    }
    page_paths.push_back(page);
    OXV_TRY(const std::string page_bytes, read_project_file(root, page, kMaxProjectFileBytes));
    OXV_TRY(const oxv::Json page_json, parse_json_baseline(page_bytes));
    const auto index = archive.find(slides[i]);
    if (!index) return oxv::fail("Missing package part " + slides[i]);
    OXV_TRY(const std::string slide_part, archive.read(*index, kMaxPackagePartBytes));
    oxv::Json kept = oxv::Json::array();
    for (const auto& binding : bindings) {
      if (binding.page != page) continue;
      // A hard error, unlike the skips below: the binding contradicts the pairing of pages and
      // slides, so the import result is inconsistent.
      if (binding.source_part != slides[i]) return oxv::fail("Imported text binding names a different slide");
      auto located = locate_source_text(slide_part, binding.shape_id);
      // A missing, duplicate or complex source shape drops this binding only, and the page is
      // still recorded.
      if (!located) continue;
      const oxv::Json* element = nullptr;
      if (page_json.is_object() && page_json.contains("elements") && page_json["elements"].is_array()) {
        std::size_t count = 0;
        for (const auto& candidate : page_json["elements"]) {
          if (candidate.is_object() && candidate.contains("elementId") && candidate["elementId"] == binding.element_id) {
            ++count;
            element = &candidate;
          }
        }
        // The element id must be unique on the page. With two matches the count is 2, and the
        // pointer to the last one is discarded.
        if (count != 1) element = nullptr;
      }
      if (element == nullptr || !element->contains("content") || !(*element)["content"].is_object() ||
          !(*element)["content"].contains("text") || !(*element)["content"]["text"].is_string()) {
        continue;
      }
      const std::string text = (*element)["content"]["text"].get<std::string>();
      // Comparing the text with itself extracts its decoded payload and applies the rules for new
      // text to the original too. Text with a newline or with two text nodes is therefore not
      // bound.
      auto payload = diff_text_payload(text, text);
      // The page text, the slide's XML and the binding must agree on the same decoded string, or a
      // later edit would replace something other than what the page shows.
      if (!payload || payload->old_payload != located->text || binding.source_text != payload->old_payload) continue;
      kept.push_back(binding.to_json());
    }
    bound_total += kept.size();
    oxv::Json record = oxv::Json::object();
    record["path"] = page;
    record["source_part"] = slides[i];
    record["text_bindings"] = std::move(kept);
    page_bindings.push_back(std::move(record));
  }

  OXV_TRY(const std::vector<std::string> media, list_media_files(root));
  // Fixes the order of the manifest's file list: entry file, pages in manifest order, then sorted
  // media.
  std::vector<std::string> files{"presentation.pptd"};
  files.insert(files.end(), page_paths.begin(), page_paths.end());
  files.insert(files.end(), media.begin(), media.end());
  oxv::Json file_records = oxv::Json::array();
  for (const std::string& path : files) {
    if (before_file) {
      OXV_TRY_VOID(before_file());
    }
    // Reads the files afresh, so the recorded hash, the size and the baseline copy all come from
    // the same bytes.
    OXV_TRY(const std::string bytes, read_project_file(root, path, kMaxProjectFileBytes));
    oxv::Json record = oxv::Json::object();
    record["path"] = path;
    record["sha256"] = sha256_hex(bytes);
    record["size"] = static_cast<uint64_t>(bytes.size());
    // Media files get a hash and a size but no copy; the missing "baseline_path" tells the two
    // kinds apart.
    if (path == "presentation.pptd" || path.ends_with(".page")) {
      const std::string baseline = "source-ooxml/baseline/" + path;
      OXV_TRY_VOID(write_new_file(root / baseline, bytes));
      record["baseline_path"] = baseline;
    }
    file_records.push_back(std::move(record));
  }

  oxv::Json source_record = oxv::Json::object();
  source_record["path"] = "source-ooxml/source.pptx";
  // The given hash can be used without computing it again, since it was compared with these bytes
  // at the start.
  source_record["sha256"] = source_sha256;
  source_record["size"] = static_cast<uint64_t>(source.size());
  source_record["parts"] = std::move(parts);
  source_record["slides"] = slides;
  oxv::Json manifest = oxv::Json::object();
  manifest["schema"] = "oxvantis-source-roundtrip-v1";
  manifest["entry"] = "presentation.pptd";
  manifest["source"] = std::move(source_record);
  manifest["files"] = std::move(file_records);
  manifest["pages"] = std::move(page_bindings);
  manifest["view_lossy"] = true;
  manifest["supported_edits"] = oxv::Json::array({std::string(kSupportedEdit)});
  const std::string manifest_text = oxv::json::pretty(manifest);
  // Checked before writing, so that a manifest too large to be read back under the same bound is
  // not stored.
  if (manifest_text.size() > kMaxProjectFileBytes) return oxv::fail("Source-preservation manifest exceeds its read bound");
  // Reached only after the source and the baselines were written, so a run that fails earlier
  // leaves no manifest behind.
  OXV_TRY_VOID(write_new_file(retained / "roundtrip.json", manifest_text));

  oxv::Json out = oxv::Json::object();
  out["mode"] = "source-preserving";
  out["complete_ooxml_retained"] = true;
  out["source_path"] = "source-ooxml/source.pptx";
  out["source_sha256"] = source_sha256;
  out["manifest_path"] = "source-ooxml/roundtrip.json";
  // Hashes the exact text that was written, which lets the holder of this summary detect a later
  // change to the manifest.
  out["manifest_sha256"] = sha256_hex(manifest_text);
  out["unmodified_byte_identical"] = true;
  out["view_lossy"] = true;
  out["general_editable_conversion_lossless"] = false;
  out["bound_text_count"] = bound_total;
  return out;
}

}  // namespace

}  // namespace pptd::roundtrip
