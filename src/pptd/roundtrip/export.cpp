/*
 * Writes a new .pptx from an imported project by copying the retained source package and replacing
 * only the text of bound shapes. The import report, the manifest, the source package and the
 * baseline files are first tied together by hashes, then each current page is compared with its
 * baseline. Accepted text edits become replacement parts, and every other difference is refused.
 * The built package is read back and the project files are hashed again before the output is
 * published under an unused name. The guarded entry point holds the deck lock and compares the
 * revision before it starts this work.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "common/beneath.h"
#include "common/fs.h"
#include "common/text.h"
#include "common/zip.h"
#include "pptd/convert/convert.h"
#include "pptd/project.h"
#include "pptd/roundtrip/roundtrip.h"
#include "pptd/workbench.h"

namespace pptd::roundtrip {

namespace fs = std::filesystem;

namespace {

// Up to this magnitude every integer has its own double. Above it they merge: 9007199254740993
// converts to 9007199254740992.0.
constexpr double kExactLimit = 9007199254740992.0;  // 2^53

// Gives each temporary file of this process its own number; the process id in the name keeps
// processes apart.
std::atomic<uint64_t> g_export_counter{0};

// Returns null for an absent key and for a value that is not an object, so lookups can be chained
// and checked once at the end. A key that holds null looks the same as an absent one.
oxv::Json export_get(const oxv::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(std::string(key));
  return it == object.end() ? oxv::Json(nullptr) : *it;
}

bool export_is_str(const oxv::Json& value, std::string_view text) { return value.is_string() && value.get<std::string>() == text; }

// Plain JSON equality: objects as maps, numbers by their stored form (1 is not 1.0).
bool export_plain_eq(const oxv::Json& a, const oxv::Json& b) {
  // The float test runs first so that 1 and 1.0 differ here; json_semantic_eq is the comparison
  // that lets them match.
  if (a.is_number() || b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    return oxv::json::same_json(a, b);
  }
  return oxv::json::same_json(a, b);
}

// Returns the last match and counts all of them, so the pointer means a unique element only when
// count is 1. It points into `page` and is valid only while that value lives unchanged.
const oxv::Json* export_element_by_id(const oxv::Json& page, const std::string& id, std::size_t& count) {
  count = 0;
  const oxv::Json* found = nullptr;
  if (!page.is_object() || !page.contains("elements") || !page["elements"].is_array()) return nullptr;
  for (const auto& element : page["elements"]) {
    if (element.is_object() && element.contains("elementId") && export_is_str(element["elementId"], id)) {
      ++count;
      found = &element;
    }
  }
  return found;
}

// The output's folder, open: below the held workspace with no link followed on the way, else by its
// canonical path. `root` is the folder a refusal names as the one held.
struct ExportFolder {
  oxv::fs::BeneathDir dir;
  fs::path path;
  fs::path root;
};

// With a workspace held, the folder is reached from its open directory handle and not by a fresh
// path lookup. Without one, links in the folder path are resolved first and the result is opened.
oxv::Result<ExportFolder> export_open_folder(const fs::path& output, const pptd::WorkspaceHold& workspace) {
  fs::path folder = output.parent_path();
  if (folder.empty()) folder = ".";
  ExportFolder out;
  if (!workspace) {
    std::error_code ec;
    out.path = fs::canonical(folder, ec);
    if (ec) return oxv::fail(ec.message());
    auto opened = oxv::fs::BeneathDir::open(out.path);
    if (!opened) return oxv::fail(opened.error());
    out.dir = std::move(*opened);
    out.root = out.path;
    return out;
  }
  out.root = workspace.root;
  // A relative output is taken from the workspace root, not from the process's current folder.
  // Normalising works on the text alone, so links stay in the path for the open below to meet.
  const fs::path absolute = (folder.is_absolute() ? folder : workspace.root / folder).lexically_normal();
  const auto relative = oxv::fs::relative_below(absolute, workspace.root);
  if (!relative) {
    // No system call has failed here; the EXDEV error is built by hand so that an output outside
    // the workspace gets the same kind of refusal text as a link met on the way.
    return oxv::fail(oxv::fs::beneath_refusal_text(workspace.root, absolute, oxv::fs::BeneathError{EXDEV, absolute, {}}, ""));
  }
  out.path = relative->empty() ? workspace.root : workspace.root / *relative;
  auto opened = workspace.dir->open_dir(*relative);
  if (!opened) {
    if (opened.error().link_met()) return oxv::fail(oxv::fs::beneath_refusal_text(workspace.root, out.path, opened.error(), ""));
    return oxv::fail(opened.error().cause());
  }
  out.dir = std::move(*opened);
  return out;
}

// Compares whole components, so a name such as "a..b.pptx" is allowed.
bool export_has_dotdot(const fs::path& path) {
  for (const auto& part : path) {
    if (part == "..") return true;
  }
  return false;
}

// A name that is only ".pptx" has no extension by the path rules and is refused; "A.PPTX" is
// accepted.
bool export_ext_is_pptx(const fs::path& path) {
  const std::string ext = path.extension().string();
  return ext.size() == 5 && oxv::text::ascii_lower(ext) == ".pptx";
}

}  // namespace

bool is_exact_number(const oxv::Json& value) {
  if (value.is_number_integer()) {
    // Unsigned values are handled before the signed read, since one above the int64_t range could
    // turn negative there and pass the limit.
    if (value.is_number_unsigned()) return value.get<uint64_t>() <= static_cast<uint64_t>(kExactLimit);
    const int64_t v = value.get<int64_t>();
    return v >= -static_cast<int64_t>(kExactLimit) && v <= static_cast<int64_t>(kExactLimit);
  }
  if (value.is_number_float()) {
    const double v = value.get<double>();
    return std::isfinite(v) && std::fabs(v) <= kExactLimit;
  }
  return false;
}

// Compares values and not notation: 1 equals 1.0 and the order of object keys does not matter,
// while the order of array items does. This lets a project file be reformatted without counting as
// edited.
bool json_semantic_eq(const oxv::Json& a, const oxv::Json& b) {
  if (a.is_number() && b.is_number()) {
    // Identical numbers match here even beyond 2^53. Only numbers stored differently need the
    // exactness test, without which 9007199254740993 would equal 9007199254740992.0 after
    // conversion.
    if (export_plain_eq(a, b)) return true;
    return is_exact_number(a) && is_exact_number(b) && a.get<double>() == b.get<double>();
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_semantic_eq(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object() && b.is_object()) {
    // The loop walks only the keys of `a`, so without equal sizes an extra key in `b` would go
    // unnoticed.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !json_semantic_eq(it.value(), *other)) return false;
    }
    return true;
  }
  return export_plain_eq(a, b);
}

// Writes the bytes to a temporary file in the target folder, flushes it, then hard-links it to the
// final name and removes the temporary name. A rename would replace an existing file, whereas a
// link fails if the name is taken. Readers therefore see either no file under that name or the
// full contents.
oxv::Result<fs::path> publish_new_output(const oxv::fs::BeneathDir& folder, const fs::path& shown, const std::string& name,
                                         std::string_view bytes) {
  const uint64_t n = g_export_counter.fetch_add(1);
  const std::string temp = ".pptd-roundtrip-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".pptx";
  const fs::path temp_shown = shown / temp;
  // O_EXCL refuses a leftover file of the same name instead of writing into it. The mode is still
  // narrowed by the process's umask.
  auto opened = folder.open_file(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!opened) {
    if (opened.error().link_met()) return oxv::fail(oxv::fs::beneath_refusal_text(shown, temp_shown, opened.error(), ""));
    return oxv::fail("Cannot create " + temp_shown.string() + ": " + opened.error().cause());
  }
  const int fd = *opened;
  int write_error = 0;
  // One write may take fewer bytes than asked, so the loop continues from `done`. An interrupted
  // call is repeated and does not count as a failure.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      write_error = errno;
      break;
    }
    done += static_cast<std::size_t>(wrote);
  }
  // The flush precedes the link so that the final name is not given to data the system has yet to
  // accept for storage. The error is saved at once because close and unlinkat can overwrite errno.
  if (write_error == 0 && ::fsync(fd) != 0) write_error = errno;
  ::close(fd);
  if (write_error != 0) {
    (void)::unlinkat(folder.fd(), temp.c_str(), 0);
    return oxv::fail("Cannot write " + temp_shown.string() + ": " + std::strerror(write_error));
  }
  // Both names are single entries of the folder held open: the link is made where the temporary file
  // was written, and fails when anything, a link included, is at the name.
  const int linked = ::linkat(folder.fd(), temp.c_str(), folder.fd(), name.c_str(), 0);
  // Saved before the temporary name is removed, as that call may change errno. The removal happens
  // on success too, where the data lives on under the final name.
  const int err = errno;
  (void)::unlinkat(folder.fd(), temp.c_str(), 0);
  if (linked != 0) return oxv::fail("Cannot atomically publish new round-trip output: " + std::string(std::strerror(err)));
  return shown / name;
}

// Works by refusal: every difference has to be explained as a text edit with a unique binding, or
// the export stops. Nothing is written to disk until the last check has passed, so a refusal
// leaves no output behind. The result describes the written file and names the parts that were
// replaced.
oxv::Result<oxv::Json> export_source_preserving(const fs::path& entry, const fs::path& output,
                                                const pptd::WorkspaceHold& workspace) {
  // Stage 1: the import audit and the retained package.
  std::error_code ec;
  const fs::path main_path = fs::canonical(entry, ec);
  if (ec) return oxv::fail(ec.message());
  // The name is tested after links are followed, so a link with another name passes if it leads to
  // presentation.pptd.
  if (main_path.filename() != "presentation.pptd") {
    return oxv::fail("Source-preserving export requires the imported presentation.pptd entry");
  }
  const fs::path root = main_path.parent_path();
  if (root.empty()) return oxv::fail("PPTD entry has no parent");
  // Maps each project file that is read to the hash of the bytes that were checked. The files are
  // read again at the end and compared with it.
  std::map<std::string, std::string> snapshot;

  OXV_TRY(const std::string report_bytes, read_project_file(root, "import-report.json", kMaxProjectFileBytes));
  OXV_TRY(const oxv::Json report, parse_json_baseline(report_bytes));
  if (export_get(report, "ok") != oxv::Json(true) || export_get(report, "published") != oxv::Json(true)) {
    return oxv::fail("Only successfully validated source-preserving imports can be exported");
  }
  const oxv::Json preservation = export_get(report, "source_preservation");
  OXV_TRY(const std::string manifest_bytes, read_project_file(root, "source-ooxml/roundtrip.json", kMaxProjectFileBytes));
  // The hashes form a chain: the report names the manifest's hash, and the manifest and the report
  // both name the hash of the source package. Replacing one of these files alone breaks a link.
  const std::string manifest_sha = sha256_hex(manifest_bytes);
  if (!export_is_str(export_get(preservation, "manifest_path"), "source-ooxml/roundtrip.json") ||
      !export_is_str(export_get(preservation, "manifest_sha256"), manifest_sha)) {
    return oxv::fail("Source-preservation manifest changed or is not bound to the import audit");
  }
  OXV_TRY(const oxv::Json manifest, parse_json_baseline(manifest_bytes));
  const oxv::Json source_record = export_get(manifest, "source");
  if (!export_is_str(export_get(manifest, "schema"), "oxvantis-source-roundtrip-v1") ||
      !export_is_str(export_get(manifest, "entry"), "presentation.pptd") ||
      !export_is_str(export_get(source_record, "path"), "source-ooxml/source.pptx")) {
    return oxv::fail("Unsupported source-preservation manifest");
  }
  OXV_TRY(const std::string source, read_project_file(root, "source-ooxml/source.pptx", kMaxPackageBytes));
  const std::string source_sha = sha256_hex(source);
  const oxv::Json size = export_get(source_record, "size");
  if (!export_is_str(export_get(source_record, "sha256"), source_sha) ||
      !export_is_str(export_get(preservation, "source_sha256"), source_sha) ||
      !export_is_str(export_get(report, "source_sha256"), source_sha) || !size.is_number_unsigned() ||
      size.get<uint64_t>() != source.size()) {
    return oxv::fail("Preserved source package changed or belongs to a different import");
  }
  OXV_TRY(const std::vector<oxv::Json> inventory, package_part_inventory(source));
  OXV_TRY(const std::vector<std::string> slides, pptd::convert::source_slide_parts(source));
  // The part list and the slide order are derived again from the package and must equal the
  // recorded ones exactly, including their order.
  if (!export_plain_eq(export_get(source_record, "parts"), oxv::Json(inventory)) ||
      !export_plain_eq(export_get(source_record, "slides"), oxv::Json(slides))) {
    return oxv::fail("Preserved source parts or page order disagree with bindings");
  }
  const oxv::Json files = export_get(manifest, "files");
  if (!files.is_array()) return oxv::fail("Source manifest lacks file bindings");
  const oxv::Json pages = export_get(manifest, "pages");
  if (!pages.is_array()) return oxv::fail("Source manifest lacks page bindings");
  // From here on pages[i] and slides[i] are treated as a pair, which needs equal counts.
  if (pages.size() != slides.size()) return oxv::fail("Source page binding count mismatch");
  OXV_TRY(const oxv::zip::Reader archive, oxv::zip::Reader::from_view(source));

  // Stage 2: every file record.
  std::set<std::string> seen;
  std::vector<std::string> media;
  std::optional<oxv::Json> current_main;
  // Maps a slide part's name to its new bytes. It stays empty when no text was edited, and that
  // decides below whether the source is copied as it stands.
  std::map<std::string, std::string> changed;
  for (const oxv::Json& record : files) {
    const oxv::Json path_value = export_get(record, "path");
    if (!path_value.is_string()) return oxv::fail("Invalid imported file binding");
    const std::string path = path_value.get<std::string>();
    if (!seen.insert(path).second) return oxv::fail("Duplicate imported file binding");
    OXV_TRY(const std::string bytes, read_project_file(root, path, kMaxProjectFileBytes));
    const std::string sha = sha256_hex(bytes);
    snapshot[path] = sha;
    if (path.starts_with("media/")) {
      media.push_back(path);
      // Media files have no baseline copy: the recorded hash is compared with the current file, so
      // any change to one is refused.
      if (!export_is_str(export_get(record, "sha256"), sha)) return oxv::fail("Media edit is outside safe round-trip export");
      continue;
    }
    const oxv::Json baseline_value = export_get(record, "baseline_path");
    if (!baseline_value.is_string()) return oxv::fail("Missing baseline file binding");
    const std::string baseline_path = baseline_value.get<std::string>();
    // The baseline's place follows from the file's own path, so a record cannot point to some
    // other file as its baseline.
    if (baseline_path != "source-ooxml/baseline/" + path) return oxv::fail("Invalid baseline location");
    OXV_TRY(const std::string baseline_bytes, read_project_file(root, baseline_path, kMaxProjectFileBytes));
    const std::string baseline_sha = sha256_hex(baseline_bytes);
    const oxv::Json record_size = export_get(record, "size");
    // For files other than media the recorded hash and size describe the baseline, not the current
    // file, which may differ because it may hold edits.
    if (!export_is_str(export_get(record, "sha256"), baseline_sha) || !record_size.is_number_unsigned() ||
        record_size.get<uint64_t>() != baseline_bytes.size()) {
      return oxv::fail("Imported baseline file changed");
    }
    snapshot[baseline_path] = baseline_sha;
    OXV_TRY(const oxv::Json baseline, parse_json_baseline(baseline_bytes));
    OXV_TRY(oxv::Json current, parse_json_baseline(bytes));
    if (path == "presentation.pptd") {
      // Spacing, key order and a number written as 1.0 for 1 may differ in the main file. Any
      // difference in value is refused, since only pages can carry edits.
      if (!json_semantic_eq(current, baseline)) {
        return oxv::fail("Manifest, theme, size or page order changed; safe round-trip export refused");
      }
      current_main = std::move(current);
      continue;
    }
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      if (export_is_str(export_get(pages[i], "path"), path)) {
        index = i;
        break;
      }
    }
    if (!index) return oxv::fail("Unbound imported page");
    const std::size_t i = *index;
    const oxv::Json& page_record = pages[i];
    // The page's index picks the slide, and the recorded part name has to agree, so a reordered
    // binding list cannot send text to another slide.
    if (!export_is_str(export_get(page_record, "source_part"), slides[i])) {
      return oxv::fail("Page binding and source order disagree");
    }
    const oxv::Json text_bindings = export_get(page_record, "text_bindings");
    if (!text_bindings.is_array()) return oxv::fail("Missing source text bindings");
    for (const oxv::Json& binding : text_bindings) {
      if (!export_is_str(export_get(binding, "page"), path) || !export_is_str(export_get(binding, "source_part"), slides[i])) {
        return oxv::fail("Text binding names the wrong page or source slide");
      }
    }
    const auto part_index = archive.find(slides[i]);
    if (!part_index) return oxv::fail("Missing package part " + slides[i]);
    OXV_TRY(const std::string slide_part, archive.read(*part_index, kMaxProjectFileBytes));

    std::set<std::string> element_ids, shape_ids;
    for (const oxv::Json& binding : text_bindings) {
      const oxv::Json element_id = export_get(binding, "element_id");
      if (!element_id.is_string()) return oxv::fail("Missing text object binding");
      const oxv::Json shape_id = export_get(binding, "shape_id");
      if (!shape_id.is_string()) return oxv::fail("Missing source shape binding");
      // Elements and shapes must pair one to one within a page. If two bindings shared a shape, a
      // single source text would have two owners.
      if (!element_ids.insert(element_id.get<std::string>()).second || !shape_ids.insert(shape_id.get<std::string>()).second) {
        return oxv::fail("Duplicate source text binding");
      }
      if (!baseline.is_object() || !baseline.contains("elements") || !baseline["elements"].is_array()) {
        return oxv::fail("Missing baseline elements");
      }
      std::size_t count = 0;
      const oxv::Json* element = export_element_by_id(baseline, element_id.get<std::string>(), count);
      // The pointer is used only after this test, which covers the null result as well: with no
      // match the count is 0.
      if (count != 1) return oxv::fail("Missing or duplicate baseline text object");
      const oxv::Json text = export_get(export_get(*element, "content"), "text");
      if (!text.is_string()) return oxv::fail("Missing baseline text content");
      // Comparing the baseline text with itself yields its payload in the same form that a real
      // edit is compared in later.
      OXV_TRY(const TextPayloadPair payload, diff_text_payload(text.get<std::string>(), text.get<std::string>()));
      OXV_TRY(const TextSpan located, locate_source_text(slide_part, shape_id.get<std::string>()));
      // Three records of the text have to agree: the slide's XML, the binding and the baseline
      // page. Otherwise an edit could overwrite text that the page never showed.
      if (located.text != payload.old_payload || !export_is_str(export_get(binding, "source_text"), payload.old_payload)) {
        return oxv::fail("Baseline and source text binding disagree");
      }
    }
    // Placed after the binding checks so that unedited pages are verified too. Such a page adds
    // nothing to `changed`, and its slide is copied as stored.
    if (json_semantic_eq(current, baseline)) continue;

    const oxv::Json base_elements = export_get(baseline, "elements");
    if (!base_elements.is_array()) return oxv::fail("Baseline page has no elements");
    const oxv::Json current_elements = export_get(current, "elements");
    if (!current_elements.is_array()) return oxv::fail("Current page has no elements");
    // Elements are compared by position below, so the counts must match. Reordered elements show
    // up there as differences and are refused.
    if (base_elements.size() != current_elements.size()) {
      return oxv::fail("Object addition/removal is outside safe round-trip edits");
    }
    // Starts as the current page and has each accepted element put back to its baseline. Whatever
    // still differs after the loop lies outside the accepted edits.
    oxv::Json working = current;
    std::vector<SourceTextEdit> edits;
    std::set<std::string> edited_shapes;
    for (std::size_t k = 0; k < base_elements.size(); ++k) {
      const oxv::Json& base_element = base_elements[k];
      const oxv::Json& current_element = current_elements[k];
      if (json_semantic_eq(base_element, current_element)) continue;
      const std::string structure = "Object geometry, properties or structure changed; round-trip export refused";
      if (!current_element.is_object() || !base_element.is_object()) return oxv::fail(structure);
      // The probe is the current element with the baseline's content put in. If it then equals the
      // baseline element, the content is the only thing that changed; a moved or resized element
      // fails here.
      oxv::Json probe = current_element;
      if (base_element.contains("content")) probe["content"] = base_element["content"];
      else probe.erase("content");
      if (!json_semantic_eq(probe, base_element) || !export_is_str(export_get(base_element, "elementType"), "text")) {
        return oxv::fail(structure);
      }
      const oxv::Json id = export_get(base_element, "elementId");
      if (!id.is_string()) return oxv::fail("Text object lacks an ID");
      const oxv::Json* binding = nullptr;
      std::size_t matches = 0;
      for (const oxv::Json& candidate : text_bindings) {
        if (export_is_str(export_get(candidate, "element_id"), id.get<std::string>())) {
          ++matches;
          binding = &candidate;
        }
      }
      // Zero matches means that the text was never bound to a source shape, so there is no known
      // place to write the edit.
      if (matches != 1) return oxv::fail("Text object " + id.get<std::string>() + " has no unique safe source binding");
      const oxv::Json base_content = export_get(base_element, "content");
      const oxv::Json current_content = export_get(current_element, "content");
      const oxv::Json old_text = export_get(base_content, "text");
      const oxv::Json new_text = export_get(current_content, "text");
      if (!old_text.is_string() || !new_text.is_string()) return oxv::fail("Text content is not rich-text HTML");
      // The same test one level down: with the old text put back, the content must equal its
      // baseline. A new "text" value passes, while a key added or altered beside it is refused.
      oxv::Json content_probe = current_content;
      content_probe["text"] = old_text;
      if (!json_semantic_eq(content_probe, base_content)) {
        return oxv::fail("Content format/style changed; round-trip export refused");
      }
      // Yields the old and new payloads; a failure to reduce the two texts to such a pair ends the
      // export.
      OXV_TRY(const TextPayloadPair pair, diff_text_payload(old_text.get<std::string>(), new_text.get<std::string>()));
      const oxv::Json shape_id = export_get(*binding, "shape_id");
      if (!shape_id.is_string()) return oxv::fail("Source binding lacks a shape ID");
      if (!edited_shapes.insert(shape_id.get<std::string>()).second) {
        return oxv::fail("Multiple PPTD edits target the same source shape");
      }
      OXV_TRY(TextSpan located, locate_source_text(slide_part, shape_id.get<std::string>()));
      if (!export_is_str(export_get(*binding, "source_text"), pair.old_payload) || located.text != pair.old_payload) {
        return oxv::fail("Source text and baseline binding disagree");
      }
      // XML consumers may drop spaces at the edges of a text that is not marked to preserve them.
      // Adding the mark would alter more than the text, so such an edit is refused unless the
      // source already has it.
      if (!located.preserve && !has_safe_edges(pair.new_payload, false)) {
        return oxv::fail("New edge whitespace requires changing xml:space; safe export refused");
      }
      working["elements"][k] = base_element;
      edits.push_back({std::move(located), pair.new_payload});
    }
    // Catches changes outside the elements, such as a page-level key that was added, removed or
    // given another value.
    if (!json_semantic_eq(working, baseline)) return oxv::fail("Page-level metadata or structural edits are not supported");
    // All edits of a slide go in one call because their spans were located in the same unedited
    // bytes.
    OXV_TRY(std::string new_part, apply_text_edits(slide_part, std::move(edits)));
    changed[slides[i]] = std::move(new_part);
  }

  // Stage 3: completeness.
  if (!current_main) return oxv::fail("Entry baseline is absent");
  oxv::Json page_paths = oxv::Json::array();
  for (const oxv::Json& page : pages) page_paths.push_back(export_get(page, "path"));
  // The main file's page list must match the bindings in order, and the distinct records must be
  // the pages, the main file and the media: 10 pages with 3 media files need 14 records.
  if (!export_plain_eq(export_get(*current_main, "pages"), page_paths) ||
      seen.size() != pages.size() + 1 + media.size()) {
    return oxv::fail("Manifest/file/page bindings are incomplete or inconsistent");
  }
  std::sort(media.begin(), media.end());
  // The hash loop sees only recorded media, so the folder is listed as well to catch added files.
  // The recorded paths are sorted because the two lists are compared item by item.
  auto listed = list_media_files(root);
  if (!listed || *listed != media) return oxv::fail("Media file set changed");

  // Stage 4: build, read back, check the project and publish.
  std::string output_bytes;
  // Without edits the source bytes are used directly, since even an unchanged package could differ
  // in its bytes after being written anew.
  if (changed.empty()) {
    output_bytes = source;
  } else {
    // Signatures matter only on this branch; a signed package with no edits is still exported as
    // an exact copy.
    for (const oxv::Json& part : inventory) {
      if (part["name"].get<std::string>().starts_with("_xmlsignatures/")) {
        return oxv::fail("Signed packages cannot be edited without invalidating their signatures");
      }
    }
    auto writer = oxv::zip::Writer::to_memory();
    OXV_TRY_VOID(writer.set_comment(archive.comment()));
    for (std::size_t i = 0; i < archive.size(); ++i) {
      const oxv::zip::Entry& source_entry = archive.entries()[i];
      const auto edited = changed.find(source_entry.name);
      if (edited == changed.end()) {
        // Copies the stored entry as it is, without unpacking and compressing it again.
        OXV_TRY_VOID(writer.copy_raw(archive, i));
        continue;
      }
      oxv::zip::EntryOptions options;
      // An edited entry keeps its place, name, timestamps and permission bits. A stored entry
      // stays stored, and one with another method is written deflated.
      options.method = source_entry.method == oxv::zip::kMethodStored ? oxv::zip::Method::stored : oxv::zip::Method::deflated;
      options.dos_time = source_entry.dos_time;
      options.dos_date = source_entry.dos_date;
      // The mask keeps only the permission bits: 0100644 becomes 0644.
      if (source_entry.unix_mode) options.permissions = *source_entry.unix_mode & 0777u;
      OXV_TRY_VOID(writer.add_file(source_entry.name, edited->second, options));
    }
    OXV_TRY_VOID(writer.finish());
    output_bytes = writer.take_bytes();
  }
  // The finished bytes are parsed again and compared entry by entry with the source inventory, so
  // the writer's own success is not taken as proof. Equal counts come first because the loop uses
  // one index for both lists.
  OXV_TRY(const std::vector<oxv::Json> output_inventory, package_part_inventory(output_bytes));
  if (output_inventory.size() != inventory.size()) return oxv::fail("Export lost package parts");
  uint64_t unchanged = 0;
  for (std::size_t i = 0; i < inventory.size(); ++i) {
    const std::string name = inventory[i]["name"].get<std::string>();
    if (output_inventory[i]["name"] != inventory[i]["name"]) return oxv::fail("Export reordered package parts");
    const auto edited = changed.find(name);
    if (edited == changed.end()) {
      // An untouched part must match in its whole inventory record. An edited part is held only to
      // its name and the hash of its new bytes, since its other properties may change with the
      // text.
      if (!export_plain_eq(output_inventory[i], inventory[i])) {
        return oxv::fail("Export changed an untouched package part: " + name);
      }
      ++unchanged;
    } else if (output_inventory[i]["sha256"] != sha256_hex(edited->second)) {
      return oxv::fail("Edited part failed read-back validation");
    }
  }
  // Adds the three files that bind the project together, so the second reading covers the report,
  // manifest and source package besides the pages, baselines and media.
  snapshot["source-ooxml/roundtrip.json"] = manifest_sha;
  snapshot["import-report.json"] = sha256_hex(report_bytes);
  snapshot["source-ooxml/source.pptx"] = source_sha;
  for (const auto& [path, sha] : snapshot) {
    const uint64_t limit = path == "source-ooxml/source.pptx" ? kMaxPackageBytes : kMaxProjectFileBytes;
    OXV_TRY(const std::string again, read_project_file(root, path, limit));
    // The output was built from bytes read earlier. If a file has changed since then, the result
    // would no longer describe the project on disk, so it is discarded before anything is written.
    if (sha256_hex(again) != sha) return oxv::fail("Project changed during source-preserving export");
  }
  if (!export_ext_is_pptx(output) || export_has_dotdot(output)) {
    return oxv::fail("Output must be a new .pptx path without parent traversal");
  }
  OXV_TRY(const ExportFolder folder, export_open_folder(output, workspace));
  if (output.filename().empty()) return oxv::fail("Missing output filename");
  const std::string name = output.filename().string();
  // Looked at in the folder held open, without following a link: anything there is never replaced.
  if (auto there = folder.dir.stat(name); there) {
    return oxv::fail("Round-trip output already exists; no overwrite permitted");
  } else if (!there.error().not_found()) {
    if (there.error().link_met()) return oxv::fail(oxv::fs::beneath_refusal_text(folder.root, folder.path / name, there.error(), ""));
    return oxv::fail(there.error().cause());
  }
  // The look above gives an early refusal, but the name can still be taken in between; the link
  // step inside this call then fails and does not overwrite.
  OXV_TRY(const fs::path published, publish_new_output(folder.dir, folder.path, name, output_bytes));

  oxv::Json changed_names = oxv::Json::array();
  for (const auto& [name, bytes] : changed) changed_names.push_back(name);
  oxv::Json result = oxv::Json::object();
  result["ok"] = true;
  result["operation"] = "pptd-source-preserving-export";
  result["output_path"] = published.string();
  result["output_sha256"] = sha256_hex(output_bytes);
  result["source_sha256"] = source_sha;
  // True exactly when no part was replaced, in which case the output hash equals the source hash.
  result["byte_identical"] = changed.empty();
  result["changed_parts"] = std::move(changed_names);
  result["unchanged_parts"] = unchanged;
  // This value and those after it are fixed statements about the export method and do not depend
  // on the run.
  result["complete_ooxml_retained"] = true;
  result["view_lossy"] = true;
  result["general_editable_conversion_lossless"] = false;
  result["unsupported_edits_policy"] = "reject";
  result["source_fidelity"] = "all unchanged OOXML part bytes preserved; edited parts change only bound text payloads";
  return result;
}

// Refuses to export a project that differs from the one the caller last saw. The revision is
// computed from the files on disk, so a change to a page's text counts even if it was made outside
// this program.
oxv::Result<oxv::Json> export_roundtrip_if_current(const fs::path& entry, const fs::path& output,
                                                   const std::string& expected_revision,
                                                   const pptd::WorkspaceHold& workspace) {
  if (oxv::text::trim(expected_revision).empty()) return oxv::fail("Expected PPTD revision cannot be empty");
  // The guard lives until the function returns, so the revision check and the export form one step
  // for all code that takes the same lock. Released earlier, a save could slip in between.
  auto guard = deck_lock().lock();
  if (!guard) return oxv::fail("PPTD project I/O lock poisoned");
  OXV_TRY(const PptdDeck deck, load_deck(entry));
  if (deck.revision != expected_revision) {
    return oxv::fail("PPTD version conflict: reload the authoritative project before exporting");
  }
  OXV_TRY(oxv::Json result, export_source_preserving(entry, output, workspace));
  // The export leaves the main file and pages alone, so the revision that was checked still
  // describes the project.
  result["revision"] = expected_revision;
  return result;
}

}  // namespace pptd::roundtrip
