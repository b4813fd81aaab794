#include "office_store/reference.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/text.h"

namespace office_store {
namespace {

constexpr std::string_view kReferenceHeading =
    "当前会话参考资料（这些都是本机绝对路径；普通资料仅允许 read/list/glob/grep 只读访问；标为 presentation_template "
    "的文件可直接交给 template_probe 和 ppt_create.template.path；若用户明确要求采用某个 .pptx/.potx "
    "的样式或母版，即使其标签仍为 slides，也应先尝试 template_probe，不得仅凭标签拒绝；禁止 write/edit 改写原文件）：";

// A stored purpose that does not normalise counts as a plain reference.
bool reference_is_template(const ReferenceEntry& entry) {
  auto purpose = normalize_reference_purpose(entry.purpose);
  return purpose && *purpose == "template";
}

std::string reference_cut(std::string_view text, std::size_t max_chars) {
  return std::string(oxv::text::first_chars(text, max_chars));
}

std::string_view reference_samples_label(std::string_view kind) {
  if (kind == "slides") return "slide_topics";
  if (kind == "word") return "document_outline";
  if (kind == "sheet") return "sheet_samples";
  if (kind == "pdf" || kind == "text") return "key_points";
  return "text_samples";
}

void reference_template_lines(std::string& out, const ReferenceEntry& entry, bool selected) {
  out += "   purpose: presentation_template\n";
  if (selected) out += "   selected: true（这是用户当前选择的模板，生成 PPT 时必须使用）\n";
  if (entry.template_options) {
    out += fmt::format("   required_template_options: {}\n",
                       reference_cut(oxv::json::compact(*entry.template_options), 800));
  }
  if (entry.template_probe && entry.template_probe->is_object()) {
    if (auto it = entry.template_probe->find("selection"); it != entry.template_probe->end()) {
      out += fmt::format("   probed_selection: {}\n", reference_cut(oxv::json::compact(*it), 500));
    }
    if (auto it = entry.template_probe->find("title_char_budget"); it != entry.template_probe->end()) {
      out += fmt::format("   title_char_budget: {}\n", reference_cut(oxv::json::compact(*it), 500));
    }
  }
  out += "   use: 先用 template_probe 分析这个精确路径，再在 ppt_create 中传 template.path；若存在 "
         "required_template_options，必须原样合并 mode 与各角色版式，不得自行覆盖\n";
}

void reference_material_lines(std::string& out, const ReferenceEntry& entry) {
  if (auto summary = oxv::text::trim(entry.summary); !summary.empty()) {
    out += fmt::format("   summary: {}\n", reference_cut(summary, 240));
  }
  if (auto excerpt = oxv::text::trim(entry.excerpt); !excerpt.empty()) {
    std::string cut = reference_cut(excerpt, 400);
    std::string joined;
    for (char c : cut) {
      if (c == '\n') joined += " / ";
      else joined += c;
    }
    out += fmt::format("   excerpt: {}\n", joined);
  }
  if (!entry.sample_paths.empty()) {
    out += "   sample_paths:\n";
    for (std::size_t i = 0; i < entry.sample_paths.size() && i < 5; ++i) out += fmt::format("   - {}\n", entry.sample_paths[i]);
  }
  if (!entry.image_paths.empty()) {
    out += "   image_paths:\n";
    for (std::size_t i = 0; i < entry.image_paths.size() && i < 4; ++i) out += fmt::format("   - {}\n", entry.image_paths[i]);
  }
  if (!entry.text_samples.empty()) {
    out += fmt::format("   {}:\n", reference_samples_label(entry.kind));
    for (std::size_t i = 0; i < entry.text_samples.size() && i < 3; ++i) {
      out += fmt::format("   - {}\n", reference_cut(oxv::text::trim(entry.text_samples[i]), 240));
    }
  }
}

}  // namespace

const oxv::Record<ReferenceEntry>& record_fields(oxv::Of<ReferenceEntry>) {
  using R = ReferenceEntry;
  const std::string empty;
  const std::vector<std::string> none;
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
  std::sort(entries.begin(), entries.end(), [](const ReferenceEntry& a, const ReferenceEntry& b) { return a.id > b.id; });
  return entries;
}

oxv::Result<std::vector<std::string>> office_reference_roots(std::string_view session_id) {
  OXV_TRY(const auto entries, office_references(session_id));
  std::vector<std::string> roots;
  for (const auto& entry : entries) {
    const std::string_view trimmed = oxv::text::trim(entry.path);
    if (trimmed.empty()) continue;
    auto canonical = oxv::fs::canonical(std::filesystem::path(std::string(trimmed)));
    std::string root = canonical ? oxv::text::to_valid_utf8(canonical->native()) : std::string(trimmed);
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(std::move(root));
  }
  return roots;
}

oxv::Result<std::string> office_reference_context(std::string_view session_id) {
  OXV_TRY(const auto entries, office_references(session_id));
  if (entries.empty()) return std::string();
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
    const std::string label = is_template ? entry.kind + "/template" : entry.kind;
    out += fmt::format("{}. [{}] {}\n   path: {}\n", ++number, label, entry.title, entry.path);
    if (is_template) reference_template_lines(out, entry, &entry == selected);
    else reference_material_lines(out, entry);
  }
  return reference_cut(out, kReferenceContextMaxChars);
}

}  // namespace office_store
