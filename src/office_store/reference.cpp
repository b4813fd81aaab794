/*
 * Stores each session's attached files and folders as one JSON record per reference and turns
 * those records into a section of prompt text. Attaching resolves a path, looks it up among the
 * session's stored entries, then describes the file or scans the folder and writes the outcome;
 * the listing and the prompt reuse that stored description without opening the source again.
 * Fetching, selecting, attaching and prompt building all start from office_references, so one
 * unreadable record stops each of them. Template state is held in the same records, in purpose and
 * template_selected, and promotion saves one record before the selection pass goes over the rest.
 */
#include "office_store/reference.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/text.h"
#include "office_store/document_text.h"
#include "office_store/session.h"

namespace office_store {
namespace {

// Tells the model how to read the entries below it. The word presentation_template must match the
// purpose line printed by reference_template_lines, or the rule would apply to no entry.
constexpr std::string_view kReferenceHeading =
    "当前会话参考资料（这些都是本机绝对路径；普通资料仅允许 read/list/glob/grep 只读访问；标为 presentation_template "
    "的文件可直接交给 template_probe 和 ppt_create.template.path；若用户明确要求采用某个 .pptx/.potx "
    "的样式或母版，即使其标签仍为 slides，也应先尝试 template_probe，不得仅凭标签拒绝；禁止 write/edit 改写原文件）：";

// A stored purpose that does not normalise counts as a plain reference.
bool reference_is_template(const ReferenceEntry& entry) {
  auto purpose = normalize_reference_purpose(entry.purpose);
  // Because the stored text is normalised first, a record holding " Template " still counts as a
  // template for the prompt and for selection.
  return purpose && *purpose == "template";
}

// Names the list of text samples after what a sample of that kind holds. Folders, images and other
// files fall through to the general name.
std::string_view reference_samples_label(std::string_view kind) {
  if (kind == "slides") return "slide_topics";
  if (kind == "word") return "document_outline";
  if (kind == "sheet") return "sheet_samples";
  if (kind == "pdf" || kind == "text") return "key_points";
  return "text_samples";
}

// The selected flag comes from the caller and not from entry.template_selected, since the prompt
// may mark a template that no record has flagged.
void reference_template_lines(std::string& out, const ReferenceEntry& entry, bool selected) {
  out += "   purpose: presentation_template\n";
  if (selected) out += "   selected: true（这是用户当前选择的模板，生成 PPT 时必须使用）\n";
  if (entry.template_options) {
    out += fmt::format("   required_template_options: {}\n",
                       truncate_chars(oxv::json::compact(*entry.template_options), 800));
  }
  // A probe stored as anything but an object adds no lines. Each of the two values is cut on its
  // own, so a long selection can't crowd out the title budget.
  if (entry.template_probe && entry.template_probe->is_object()) {
    if (auto it = entry.template_probe->find("selection"); it != entry.template_probe->end()) {
      out += fmt::format("   probed_selection: {}\n", truncate_chars(oxv::json::compact(*it), 500));
    }
    if (auto it = entry.template_probe->find("title_char_budget"); it != entry.template_probe->end()) {
      out += fmt::format("   title_char_budget: {}\n", truncate_chars(oxv::json::compact(*it), 500));
    }
  }
  out += "   use: 先用 template_probe 分析这个精确路径，再在 ppt_create 中传 template.path；若存在 "
         "required_template_options，必须原样合并 mode 与各角色版式，不得自行覆盖\n";
}

void reference_material_lines(std::string& out, const ReferenceEntry& entry) {
  if (auto summary = oxv::text::trim(entry.summary); !summary.empty()) {
    out += fmt::format("   summary: {}\n", truncate_chars(summary, 240));
  }
  if (auto excerpt = oxv::text::trim(entry.excerpt); !excerpt.empty()) {
    std::string cut = truncate_chars(excerpt, 400);
    std::string joined;
    // Newlines are flattened so the excerpt stays on one line under its entry: "a\nb" becomes "a /
    // b". The cut to 400 comes first, so each newline kept adds two characters beyond that limit.
    for (char c : cut) {
      if (c == '\n') joined += " / ";
      else joined += c;
    }
    out += fmt::format("   excerpt: {}\n", joined);
  }
  if (!entry.sample_paths.empty()) {
    out += "   sample_paths:\n";
    // The prompt shows fewer items than a folder scan may store: 5 of up to 8 sample paths, 4 of
    // up to 8 images and 3 of up to 4 text samples.
    for (std::size_t i = 0; i < entry.sample_paths.size() && i < 5; ++i) out += fmt::format("   - {}\n", entry.sample_paths[i]);
  }
  if (!entry.image_paths.empty()) {
    out += "   image_paths:\n";
    for (std::size_t i = 0; i < entry.image_paths.size() && i < 4; ++i) out += fmt::format("   - {}\n", entry.image_paths[i]);
  }
  if (!entry.text_samples.empty()) {
    out += fmt::format("   {}:\n", reference_samples_label(entry.kind));
    for (std::size_t i = 0; i < entry.text_samples.size() && i < 3; ++i) {
      out += fmt::format("   - {}\n", truncate_chars(oxv::text::trim(entry.text_samples[i]), 240));
    }
  }
}

// Paths end up in JSON and serve as lookup keys, so they are made valid UTF-8 here. For a name
// with other bytes, the text may no longer be the exact path on disk.
std::string reference_path_text(const std::filesystem::path& path) { return oxv::text::to_valid_utf8(path.native()); }

// Falls back to the path as given when it can't be resolved, so one such entry doesn't end a scan.
std::filesystem::path reference_canonical_or(const std::filesystem::path& path) {
  auto canonical = oxv::fs::canonical(path);
  return canonical ? *canonical : path;
}

// The entries of a folder sorted by file name in byte order; none when it cannot be read.
std::vector<std::filesystem::path> reference_folder_entries(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return entries;
  // An error part way through ends the listing but keeps the entries read so far.
  for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  // Directory iteration has no specified order. Without the sort, the file bound of a scan could
  // fall on different files each time the same folder is scanned.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.filename().native() < b.filename().native();
  });
  return entries;
}

struct ReferenceFolderScan {
  std::string summary;
  std::vector<std::string> sample_paths;
  std::vector<std::string> image_paths;
  std::vector<std::string> text_samples;
};

// Regular files of every kind count towards this bound; folders don't.
constexpr std::size_t kFolderScanMaxFiles = 48;
constexpr std::size_t kFolderScanTextSamples = 12;

// Breadth first, each folder once by its canonical path (so a link loop is walked once), at most 48
// regular files counted; office documents and PDFs are always described, other files only until 12 text
// samples exist.
ReferenceFolderScan reference_scan_folder(const std::filesystem::path& root) {
  const std::filesystem::path start = reference_canonical_or(root);
  // The root is marked as visited before the walk, so a link inside the tree that leads back to it
  // isn't queued again.
  std::set<std::string> visited{reference_path_text(start)};
  std::deque<std::filesystem::path> queue{start};
  std::map<std::string, std::size_t> counts;
  std::size_t files = 0;
  bool stopped_early = false;
  std::vector<std::pair<int, std::string>> samples;
  std::vector<std::pair<int, std::string>> texts;
  ReferenceFolderScan out;

  bool done = false;
  while (!queue.empty() && !done) {
    const std::filesystem::path folder = queue.front();
    queue.pop_front();
    const auto entries = reference_folder_entries(folder);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& entry = entries[i];
      std::error_code ec;
      // is_directory follows links and gives false on an error, so a dangling link goes on to the
      // stat below and is skipped there.
      if (std::filesystem::is_directory(entry, ec)) {
        const std::filesystem::path canonical = reference_canonical_or(entry);
        if (visited.insert(reference_path_text(canonical)).second) queue.push_back(canonical);
        continue;
      }
      struct stat st{};
      // stat follows links too, so st_size is the size of the target. Sockets, pipes and other
      // special files are passed over without being counted.
      if (::stat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // A linked file is recorded under its target's path. Two links to one file still add two to
      // the count.
      const std::filesystem::path file = reference_canonical_or(entry);
      const std::string kind = reference_kind(file, false);
      ++files;
      ++counts[kind];
      const int rank = reference_sample_rank(kind);
      samples.emplace_back(rank, reference_path_text(file));
      if (kind == "image") push_unique_limited(out.image_paths, reference_path_text(file), 8);
      const bool document = kind == "slides" || kind == "word" || kind == "sheet" || kind == "pdf";
      // Documents fill the same list that the 12 is checked against, so twelve samples from office
      // files met early leave later plain text files undescribed, though still counted and listed.
      if (document || texts.size() < kFolderScanTextSamples) {
        const DocumentDescription description = describe_document(file, kind, static_cast<uint64_t>(st.st_size));
        std::string sample;
        // The first sample stands for the whole file; the flattened excerpt is used when there are
        // no samples. A file with neither adds no text line.
        if (!description.samples.empty()) {
          sample = description.samples.front();
        } else if (!oxv::text::trim(description.excerpt).empty()) {
          for (char c : description.excerpt) {
            if (c == '\n') sample += " / ";
            else sample += c;
          }
        }
        if (!sample.empty()) {
          texts.emplace_back(rank, fmt::format("{}: {}", path_display_name(file),
                                               truncate_chars(oxv::text::trim(sample), 220)));
        }
      }
      if (files >= kFolderScanMaxFiles) {
        // Reaching the bound isn't the same as stopping early. If the 48th file is the last entry
        // of its folder and no folder is queued, the scan was complete and the summary gives a
        // total; one more entry, even a folder, makes it "the first 48".
        stopped_early = i + 1 < entries.size() || !queue.empty();
        // The break leaves just the inner loop, so this flag is what ends the walk over queued
        // folders.
        done = true;
        break;
      }
    }
  }

  // Pairs sort by rank, then by text, so the limits below keep the most useful kinds wherever they
  // were found: a Word file (rank 1) comes before an image (rank 5) met earlier.
  std::sort(samples.begin(), samples.end());
  for (const auto& [rank, path] : samples) push_unique_limited(out.sample_paths, path, 8);
  std::sort(texts.begin(), texts.end());
  for (const auto& [rank, line] : texts) push_unique_limited(out.text_samples, line, 4);

  // With no regular file found, the first 6 top-level entries stand in as sample paths, while the
  // summary gives the full number: 9 empty subfolders give 6 paths and a count of 9.
  if (files == 0) {
    const auto top = reference_folder_entries(root);
    for (std::size_t i = 0; i < top.size() && i < 6; ++i) out.sample_paths.push_back(reference_path_text(top[i]));
    out.summary = top.empty() ? std::string("空文件夹，可按绝对路径只读检索")
                              : fmt::format("文件夹，首层 {} 项，可按绝对路径只读检索", top.size());
    return out;
  }
  std::vector<std::string> parts;
  // Lists every kind that reference_kind can return for a file, in display order. A kind added
  // there but not here would count in the total yet be missing from the breakdown.
  constexpr std::pair<std::string_view, std::string_view> kParts[] = {
      {"image", "图片"}, {"text", "文本"}, {"sheet", "表格"}, {"slides", "演示"},
      {"word", "文档"},  {"pdf", "PDF"},   {"other", "其他"}};
  for (const auto& [kind, label] : kParts) {
    if (auto it = counts.find(std::string(kind)); it != counts.end() && it->second > 0) {
      parts.push_back(fmt::format("{} {}", label, it->second));
    }
  }
  const std::string count_text =
      stopped_early ? fmt::format("已扫描前 {} 个文件", files) : fmt::format("共 {} 个文件", files);
  // Three images and one PDF give "共 4 个文件（图片 3、PDF 1）".
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) joined += (i > 0 ? "、" : "") + parts[i];
  const std::string middle = parts.empty() ? count_text : fmt::format("{}（{}）", count_text, joined);
  // The summary suggests using the files as illustrations when at least one image path was
  // collected.
  out.summary = out.image_paths.empty() ? fmt::format("文件夹，{}，可按绝对路径只读参考", middle)
                                        : fmt::format("文件夹，{}，可直接用绝对路径做配图和只读参考", middle);
  return out;
}

// One lock for every attach of every session: two attaches can never both add an entry for one path.
std::mutex& reference_attach_lock() {
  static std::mutex lock;
  return lock;
}

// The id is joined without a check, so a caller holding an id from outside must test it first, as
// office_reference_delete does.
std::filesystem::path reference_record_path(std::string_view session_id, std::string_view reference_id) {
  return reference_dir(session_id) / (std::string(reference_id) + ".json");
}

}  // namespace

const oxv::Record<ReferenceEntry>& record_fields(oxv::Of<ReferenceEntry>) {
  using R = ReferenceEntry;
  const std::string empty;
  const std::vector<std::string> none;
  // The strings are the key names in the stored JSON, so renaming one cuts existing records off
  // from their value. The record is built on the first call and shared by later ones.
  static const oxv::Record<R> record(
      "ReferenceEntry", {}, oxv::defaulted("id", &R::id, empty), oxv::defaulted("session_id", &R::session_id, empty),
      oxv::defaulted("path", &R::path, empty), oxv::defaulted("kind", &R::kind, empty),
      oxv::defaulted("purpose", &R::purpose, std::string(kDefaultReferencePurpose)),
      oxv::defaulted("title", &R::title, empty), oxv::defaulted("summary", &R::summary, empty),
      oxv::defaulted("excerpt", &R::excerpt, empty).omit_when_empty(),
      oxv::defaulted("sample_paths", &R::sample_paths, none).omit_when_empty(),
      oxv::defaulted("image_paths", &R::image_paths, none).omit_when_empty(),
      oxv::defaulted("text_samples", &R::text_samples, none).omit_when_empty(),
      oxv::defaulted("size_bytes", &R::size_bytes, uint64_t{0}),
      oxv::defaulted("template_selected", &R::template_selected, false),
      oxv::optional("template_options", &R::template_options).omit_when_absent(),
      oxv::optional("template_probe", &R::template_probe).omit_when_absent(),
      oxv::defaulted("time", &R::time, TimePair{}));
  return record;
}

std::string default_reference_purpose() { return std::string(kDefaultReferencePurpose); }

oxv::Result<std::string> normalize_reference_purpose(std::string_view purpose) {
  const std::string folded = oxv::text::ascii_lower(oxv::text::trim(purpose));
  if (folded.empty() || folded == "reference") return std::string("reference");
  if (folded == "template") return std::string("template");
  return oxv::fail("参考资料 purpose 只支持 reference 或 template");
}

oxv::Result<std::vector<ReferenceEntry>> office_references(std::string_view session_id) {
  OXV_TRY(auto files, list_json_files(reference_dir(session_id)));
  std::vector<ReferenceEntry> entries;
  entries.reserve(files.size());
  for (const auto& file : files) {
    auto entry = read_record<ReferenceEntry>(file);
    if (!entry) return oxv::fail(fmt::format("参考资料记录损坏 {}: {}", file.string(), entry.error()));
    entries.push_back(std::move(*entry));
  }
  // Sorting is by id and not by update time, so turning an entry into a template doesn't move it
  // in the list.
  std::sort(entries.begin(), entries.end(), [](const ReferenceEntry& a, const ReferenceEntry& b) { return a.id > b.id; });
  return entries;
}

oxv::Result<std::vector<std::string>> office_reference_roots(std::string_view session_id) {
  OXV_TRY(const auto entries, office_references(session_id));
  std::vector<std::string> roots;
  for (const auto& entry : entries) {
    const std::string_view trimmed = oxv::text::trim(entry.path);
    if (trimmed.empty()) continue;
    // Resolved again on each call, because links may have changed since the attach. Two entries
    // can then lead to the same root, which the search below reduces to one.
    auto canonical = oxv::fs::canonical(std::filesystem::path(std::string(trimmed)));
    std::string root = canonical ? oxv::text::to_valid_utf8(canonical->native()) : std::string(trimmed);
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(std::move(root));
  }
  return roots;
}

oxv::Result<std::string> office_reference_context(std::string_view session_id) {
  OXV_TRY(const auto entries, office_references(session_id));
  if (entries.empty()) return std::string();
  // Picks the newest flagged template, or the newest template when none is flagged. The fallback
  // is not written back to the records, and if two records carry the flag, just the newer is
  // marked in the prompt.
  const ReferenceEntry* selected = nullptr;
  for (const auto& entry : entries) {
    if (reference_is_template(entry) && entry.template_selected) {
      selected = &entry;
      break;
    }
  }
  if (selected == nullptr) {
    for (const auto& entry : entries) {
      if (reference_is_template(entry)) {
        selected = &entry;
        break;
      }
    }
  }
  std::string out(kReferenceHeading);
  out += '\n';
  std::size_t number = 0;
  for (const auto& entry : entries) {
    const bool is_template = reference_is_template(entry);
    // A template keeps its kind in the label, as in "slides/template", which is the label the
    // heading refers to.
    const std::string label = is_template ? entry.kind + "/template" : entry.kind;
    out += fmt::format("{}. [{}] {}\n   path: {}\n", ++number, label, entry.title, entry.path);
    // Compares addresses within the same vector, so at most one entry is marked as selected.
    if (is_template) reference_template_lines(out, entry, &entry == selected);
    else reference_material_lines(out, entry);
  }
  // The limit covers the heading as well as the entries.
  return truncate_chars(out, kReferenceContextMaxChars);
}

// Judges by the name alone and doesn't open the file.
std::string reference_kind(const std::filesystem::path& path, bool is_folder) {
  if (is_folder) return "folder";
  const std::string raw = path.extension().native();
  // The size test rules out a missing extension and a lone trailing dot. The last extension
  // counts, so "a.tar.gz" is looked up as "gz" and gives "other"; a file named just ".png" has no
  // extension and does too.
  const std::string ext =
      raw.size() > 1 && oxv::text::is_valid_utf8(raw) ? oxv::text::ascii_lower(std::string_view(raw).substr(1)) : "";
  // Built once, on first use. The values are views of string literals, so they stay valid after
  // the local table is gone.
  static const std::map<std::string, std::string_view, std::less<>> kKinds = [] {
    std::map<std::string, std::string_view, std::less<>> kinds;
    const std::pair<std::string_view, std::vector<std::string_view>> table[] = {
        {"image", {"png", "jpg", "jpeg", "gif", "webp", "svg", "bmp", "tif", "tiff", "heic"}},
        {"text", {"txt", "md",   "markdown", "json", "jsonl", "yaml", "yml", "toml", "ini", "csv", "tsv", "log",
                  "html", "htm", "xml", "js", "ts", "tsx", "jsx", "rs", "py", "java", "kt", "go", "c", "cc",
                  "cpp", "h", "hpp", "css", "scss", "less", "sql", "sh"}},
        {"pdf", {"pdf"}},
        {"word", {"doc", "docx", "wps", "odt"}},
        {"sheet", {"xls", "xlsx", "et", "ods"}},
        {"slides", {"ppt", "pptx", "dps", "pot", "potx", "odp"}},
    };
    for (const auto& [kind, extensions] : table) {
      for (auto e : extensions) kinds.emplace(std::string(e), kind);
    }
    return kinds;
  }();
  auto it = kKinds.find(ext);
  return it == kKinds.end() ? std::string("other") : std::string(it->second);
}

int reference_sample_rank(std::string_view kind) {
  constexpr std::string_view kOrder[] = {"slides", "word", "sheet", "pdf", "text", "image"};
  // The bound is the length of kOrder and the fallback rank 6 follows its last index, so adding a
  // kind means changing both.
  for (int i = 0; i < 6; ++i) {
    if (kOrder[i] == kind) return i;
  }
  return 6;
}

oxv::Status validate_template_file(const std::filesystem::path& path, std::string_view purpose) {
  // Expects a normalised purpose: the checks run for the exact text "template", and any other
  // spelling passes unchecked.
  if (purpose != "template") return {};
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return oxv::fail("企业模板必须是 .pptx / .potx 文件");
  const std::string raw = path.extension().native();
  const std::string ext = raw.size() > 1 ? oxv::text::ascii_lower(std::string_view(raw).substr(1)) : "";
  if (ext != "pptx" && ext != "potx") return oxv::fail("企业模板只支持 .pptx / .potx 文件");
  return {};
}

oxv::Status save_reference_entry(const ReferenceEntry& entry) {
  // The file name comes from the entry's own session and id, so saving an entry under an existing
  // id replaces that record. Callers that change a field therefore load the full entry first.
  return write_record(reference_record_path(entry.session_id, entry.id), entry);
}

oxv::Status touch_session(std::string_view session_id) {
  // Held over both the read and the write, so a change made by another holder of the lock isn't
  // overwritten with older data. Attach calls this while holding its own lock; code that needs
  // both must take them in that order.
  auto stripe = session_lock(session_id);
  OXV_TRY(SessionInfo session, read_session_record(session_id));
  session.time.updated = now_ms();
  return write_session_record(session_id, session);
}

oxv::Result<ReferenceEntry> office_reference_get(std::string_view session_id, std::string_view reference_id) {
  OXV_TRY_VOID(office_session_get(session_id));
  OXV_TRY(auto entries, office_references(session_id));
  // The id is compared with the listed entries and isn't made into a path, so a malformed one
  // simply matches nothing.
  for (auto& entry : entries) {
    if (entry.id == reference_id) return std::move(entry);
  }
  return oxv::fail("模板记录不存在");
}

oxv::Result<std::vector<ReferenceEntry>> office_reference_attach(std::string_view session_id,
                                                                 const std::vector<std::string>& paths) {
  // No purpose becomes the empty string further on, which normalises to "reference".
  return office_reference_attach_with_purpose(session_id, paths, std::nullopt);
}

oxv::Result<std::vector<ReferenceEntry>> office_reference_attach_with_purpose(std::string_view session_id,
                                                                              const std::vector<std::string>& paths,
                                                                              std::optional<std::string> purpose) {
  // Covers everything from loading the entries to the last save. Were it released between the
  // lookup and the save, two calls could each find the path missing and both add it.
  std::lock_guard attach_guard(reference_attach_lock());
  OXV_TRY_VOID(office_session_get(session_id));
  OXV_TRY(const std::string wanted, normalize_reference_purpose(purpose.value_or(std::string())));
  OXV_TRY(auto entries, office_references(session_id));
  std::map<std::string, ReferenceEntry> by_path;
  // The key is copied before the entry is moved, because a pair initialises its first member
  // before its second. If two records share a path, emplace keeps the first, which is the newer.
  for (auto& entry : entries) by_path.emplace(entry.path, std::move(entry));
  bool changed = false;

  for (const std::string& given : paths) {
    const std::string trimmed(oxv::text::trim(given));
    if (trimmed.empty()) continue;
    auto canonical = oxv::fs::canonical(std::filesystem::path(trimmed));
    if (!canonical) return oxv::fail(fmt::format("参考资料无法访问 {}: {}", trimmed, canonical.error()));
    OXV_TRY_VOID(validate_template_file(*canonical, wanted));
    const std::string text = reference_path_text(*canonical);
    // An attached path isn't described again, even if the file has changed. The purpose moves one
    // way here: attaching a template as a plain reference leaves it a template.
    if (auto it = by_path.find(text); it != by_path.end()) {
      if (wanted == "template" && it->second.purpose != "template") {
        it->second.purpose = "template";
        it->second.time.updated = now_ms();
        OXV_TRY_VOID(save_reference_entry(it->second));
        changed = true;
      }
      continue;
    }

    // Kind, title, size, description and stored path are all taken from this second result, so
    // they agree with one another. A file removed since the first resolution ends the call here.
    auto again = oxv::fs::canonical(*canonical);
    if (!again) return oxv::fail(fmt::format("reference not accessible {}: {}", text, again.error()));
    struct stat st{};
    if (::stat(again->c_str(), &st) != 0) {
      return oxv::fail(fmt::format("metadata failed {}: {}", text, std::strerror(errno)));
    }
    const bool folder = S_ISDIR(st.st_mode);
    ReferenceEntry entry;
    entry.kind = reference_kind(*again, folder);
    entry.title = path_display_name(*again);
    entry.size_bytes = folder ? 0 : static_cast<uint64_t>(st.st_size);
    if (folder) {
      ReferenceFolderScan scan = reference_scan_folder(*again);
      entry.summary = std::move(scan.summary);
      entry.sample_paths = std::move(scan.sample_paths);
      entry.image_paths = std::move(scan.image_paths);
      entry.text_samples = std::move(scan.text_samples);
    } else {
      DocumentDescription description = describe_document(*again, entry.kind, entry.size_bytes);
      entry.summary = std::move(description.summary);
      entry.excerpt = std::move(description.excerpt);
      entry.text_samples = std::move(description.samples);
    }
    entry.id = new_id("ref");
    entry.session_id = std::string(session_id);
    entry.path = reference_path_text(*again);
    entry.purpose = wanted;
    const uint64_t now = now_ms();
    entry.time = TimePair{now, now};
    OXV_TRY_VOID(save_reference_entry(entry));
    // Comes after the save because the entry is moved away here. Adding it to the map sends a
    // second mention of the same path in this call to the already-attached branch.
    by_path.emplace(entry.path, std::move(entry));
    changed = true;
  }
  // The references are already stored, so a failure to update the session time isn't reported as a
  // failed attach. Paths that needed no change leave that time alone.
  if (changed) (void)touch_session(session_id);
  return office_references(session_id);
}

oxv::Result<std::vector<ReferenceEntry>> office_reference_delete(std::string_view session_id,
                                                                 std::string_view reference_id) {
  OXV_TRY_VOID(office_session_get(session_id));
  // The id becomes a file name: one that is not a safe id could name a file outside the folder.
  if (is_safe_id(reference_id)) {
    const std::filesystem::path record = reference_record_path(session_id, reference_id);
    // A record that is already gone counts as deleted, so repeating the call succeeds. Deleting
    // the selected template flags no other; the prompt then falls back to the newest one left.
    if (::unlink(record.c_str()) == 0) {
      (void)touch_session(session_id);
    } else if (errno != ENOENT) {
      return oxv::fail(fmt::format("delete reference failed: {}", std::strerror(errno)));
    }
  }
  return office_references(session_id);
}

oxv::Result<std::vector<ReferenceEntry>> office_reference_promote_template(std::string_view session_id,
                                                                           std::string_view reference_id) {
  OXV_TRY(ReferenceEntry entry, office_reference_get(session_id, reference_id));
  // Checked against the disk again, since the file may have been moved or deleted after it was
  // attached.
  OXV_TRY_VOID(validate_template_file(std::filesystem::path(entry.path), "template"));
  entry.purpose = "template";
  entry.template_selected = true;
  entry.time.updated = now_ms();
  // Must precede the selection, which reads the records afresh and passes over entries not yet
  // stored as templates; without this save a plain reference wouldn't be found there.
  OXV_TRY_VOID(save_reference_entry(entry));
  return select_session_template(session_id, reference_id);
}

oxv::Result<std::vector<ReferenceEntry>> select_session_template(std::string_view session_id,
                                                                 std::string_view reference_id) {
  OXV_TRY(auto entries, office_references(session_id));
  const uint64_t now = now_ms();
  bool found = false;
  for (auto& entry : entries) {
    // Plain references are skipped, so giving the id of one ends in the error below.
    if (!reference_is_template(entry)) continue;
    const bool target = entry.id == reference_id;
    found = found || target;
    // Writes just the records whose flag changes. With A selected, choosing B rewrites A and B;
    // choosing B again rewrites neither and leaves their update times as they were.
    if (entry.template_selected != target) {
      entry.template_selected = target;
      entry.time.updated = now;
      OXV_TRY_VOID(save_reference_entry(entry));
    }
  }
  if (!found) return oxv::fail("只能选择当前会话中的 PPT 模板");
  (void)touch_session(session_id);
  return office_references(session_id);
}

}  // namespace office_store
