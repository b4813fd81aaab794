/*
 * Turns a template file and a request into a JSON contract that records the source pages, the
 * protected ones among them, their text slots and the texts that look like instructions. derive
 * hands the standard probe to derive_with_probe, which hashes the file, settles the mode, probes,
 * hashes again and only then walks the slides. The slides add to shared lists, and the slot and
 * requirement limits apply to totals over the whole deck. A failure returns a message that opens
 * with a template_contract_ code instead of a partly filled contract.
 */
#include "pptx_gen/template_contract/derive.h"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/text.h"
#include "pptx_gen/emu.h"
#include "pptx_gen/template/probe.h"

namespace pptx_gen::template_contract {

namespace {

constexpr uint64_t kMaxTemplateBytes = 134217728;  // 128 MiB
// Serves as default and as ceiling, since clone_page_limit only lowers it.
constexpr uint64_t kDefaultMaxPages = 500;
// The message for a slide count out of bounds spells out 1..500, so a new value here needs a new
// text there.
constexpr std::size_t kMaxSourceSlides = 500;
constexpr std::size_t kMaxTextSlots = 20000;
constexpr std::size_t kMaxRequirements = 4096;

// The array size must match the list: a larger one would leave empty entries, and a page with an
// empty type would then count as protected.
constexpr std::array<std::string_view, 7> kProtectedTypes = {"cover",   "agenda",    "toc",    "catalog",
                                                            "directory", "section", "closing"};

// Compared as case-sensitive prefixes of the trimmed text, so "Why" and "WHY" need separate
// entries and "why" matches neither.
constexpr std::string_view kInstructionMarkers[] = {
    "Why", "WHY", "How", "HOW", "What", "WHAT", "本页", "本课题", "本项目", "本版本", "不写", "描述", "说明", "应", "需要",
    "必须", "请", "填写", "交代", "阐明", "明确", "要", "写", "是否", "评审", "对比", "当前", "列出", "阐述"};

// Searched anywhere in a lowercased shape name, so Latin entries must be written in lower case to
// match.
constexpr std::string_view kShapeNameMarkers[] = {"提示", "要求", "说明", "prompt", "instruction", "requirement"};

std::string dv_os_error(int err) { return std::system_category().message(err); }

bool is_protected_type(std::string_view type) {
  return std::find(kProtectedTypes.begin(), kProtectedTypes.end(), type) != kProtectedTypes.end();
}

// A cover is protected yet its text may change; the other protected types keep their text too.
bool is_text_unchanged_type(std::string_view type) { return type != "cover" && is_protected_type(type); }

bool is_hex64(const oxv::Json& value) {
  if (!value.is_string()) return false;
  const std::string& s = value.get_ref<const std::string&>();
  // Accepts upper and lower case digits. The unsigned char parameter matters because isxdigit is
  // undefined for negative values, which a plain char can hold.
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// A missing key, a value of another type and a non-object all give the empty string, so callers
// cannot tell them apart from an empty text.
std::string dv_string(const oxv::Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a copy, with null standing both for a missing key and for a stored null. A caller that
// wants a reference into the result must first keep it in a variable.
oxv::Json dv_member(const oxv::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() ? *it : oxv::Json(nullptr);
}

// Lines as the notes text holds them: split at "\n", a "\r" before it dropped, no empty line after a
// final newline.
std::vector<std::string_view> dv_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Empty lines in the middle are kept so that line numbers match the notes: "a\r\n\nb\n" gives
    // "a", "" and "b". The views point into the caller's text.
    lines.push_back(line);
    // Has to come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and repeat
    // the last line without end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Prefixes the piece with its length as eight big-endian bytes, so that the joined pieces stay
// distinct: "ab" then "c" and "a" then "bc" would otherwise give the same bytes to hash.
void append_piece(std::string& out, std::string_view piece) {
  const uint64_t n = piece.size();
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out.append(piece);
}

// "max_page_count", "page_budget" and "page_count" each lower the limit; any of them that is not a
// positive integer fails.
oxv::Result<uint64_t> clone_page_limit(const oxv::Json& request) {
  uint64_t limit = kDefaultMaxPages;
  for (const char* key : {"max_page_count", "page_budget", "page_count"}) {
    if (!request.is_object() || !request.contains(key)) continue;
    auto n = oxv::json::as_u64(request[key]);
    if (!n || *n == 0) return oxv::fail(fmt::format("template_contract_page_limit: {} 必须为正整数", key));
    // With max_page_count 30 and page_count 12 the limit is 12; a lone page_budget of 800 leaves
    // it at 500.
    limit = std::min(limit, *n);
  }
  return limit;
}

// Page numbers run from 1 to slide_count, so this can only be called once the probe has told the
// count. An absent list locks nothing, whereas a list with a bad or repeated number fails as a
// whole.
oxv::Result<std::set<uint64_t>> locked_pages(const oxv::Json& request, uint64_t slide_count) {
  std::set<uint64_t> locked;
  const oxv::Json* value = oxv::json::pointer(request, "/template_contract_policy/locked_source_pages");
  if (!value) return locked;
  if (!value->is_array()) return oxv::fail("template_contract_locked_pages: locked_source_pages 必须为源页码数组");
  for (const auto& item : *value) {
    auto n = oxv::json::as_u64(item);
    if (!n || *n == 0 || *n > slide_count) return oxv::fail("template_contract_locked_pages: 锁定源页码越界");
    if (!locked.insert(*n).second) return oxv::fail("template_contract_locked_pages: 锁定源页码不能重复");
  }
  return locked;
}

}  // namespace

// A clone_slides of true wins over any mode text. A false one does not rule cloning out, since
// mode "clone" is still read. A missing or non-string mode means brand, while an unknown or empty
// string gives nullopt, which derive_with_probe reports as an error.
std::optional<std::string> contract_mode(const oxv::Json& request) {
  const oxv::Json* clone = oxv::json::pointer(request, "/template/clone_slides");
  if (clone && clone->is_boolean() && clone->get<bool>()) return "clone";
  const oxv::Json* mode = oxv::json::pointer(request, "/template/mode");
  std::string text = mode && mode->is_string() ? oxv::text::unicode_lower(mode->get_ref<const std::string&>()) : "brand";
  if (text != "clone" && text != "brand" && text != "strict") return std::nullopt;
  return text;
}

oxv::Result<std::string> template_file_sha256(const std::filesystem::path& path) {
  using oxv::crypto::FileHashFailure;
  auto digest = oxv::crypto::sha256_regular_file_hex(path, {.max_bytes = kMaxTemplateBytes});
  if (digest) return std::move(*digest);
  const oxv::crypto::FileHashError& error = digest.error();
  switch (error.failure) {
    case FileHashFailure::folder:
    case FileHashFailure::not_regular:
    case FileHashFailure::too_large:
      return oxv::fail("template_contract_source_bound: 模板必须为不超过 128 MiB 的普通文件");
    // Kept apart from too_large: here the size limit was passed during reading.
    case FileHashFailure::grew:
      return oxv::fail("template_contract_source_bound: 模板读取时超出大小上限");
    case FileHashFailure::open:
    case FileHashFailure::inspect:
    case FileHashFailure::read:
      // These failures come from the operating system, so they share the message below, built from
      // its error code.
      break;
  }
  return oxv::fail(fmt::format("template_contract_source_read: {}", dv_os_error(error.error)));
}

// Returns the first reason that applies, in the order shape name, table cell, opening words. A
// text that meets several is therefore reported under the earliest.
std::optional<std::string> instruction_basis(const oxv::Json& slot) {
  const std::string text = dv_string(slot, "text");
  const std::string_view trimmed = oxv::text::trim(text);
  // Measured in characters after trimming, not bytes, so Chinese and Latin text meet the same
  // threshold: seven characters are passed over, eight are examined.
  if (oxv::text::char_count(trimmed) <= 7) return std::nullopt;
  const std::string name = oxv::text::unicode_lower(dv_string(slot, "shape_name"));
  for (std::string_view marker : kShapeNameMarkers)
    if (name.find(marker) != std::string::npos) return "instruction_shape_name";
  const oxv::Json cell = dv_member(slot, "table_cell");
  if (cell.is_object()) {
    auto row = oxv::json::as_u64(dv_member(cell, "row"));
    auto column = oxv::json::as_u64(dv_member(cell, "column"));
    // Row and column count from 1, so the first row and first column do not qualify by position.
    // Cell (2, 3) does; cell (1, 3) goes on to the marker test.
    if (row && column && *row > 1 && *column > 1) return "instruction_table_body_cell";
  }
  for (std::string_view marker : kInstructionMarkers)
    if (trimmed.starts_with(marker)) return "instruction_text_marker";
  return std::nullopt;
}

// The id depends on the page number, slide hash, slot key and text, so deriving again from the
// same content gives the same id. The basis stays outside the hash, and the order of the pieces is
// part of the id.
oxv::Json requirement_record(uint64_t source_slide, std::string_view slide_sha256, std::string_view slot_key,
                             std::string_view text, std::string_view basis) {
  std::string pieces;
  append_piece(pieces, std::to_string(source_slide));
  append_piece(pieces, slide_sha256);
  append_piece(pieces, slot_key);
  append_piece(pieces, text);
  oxv::Json record = oxv::Json::object();
  record["id"] = fmt::format("tplreq-{}-{}", source_slide, oxv::crypto::sha256_hex(pieces));
  record["source_slide"] = source_slide;
  record["source_slide_sha256"] = std::string(slide_sha256);
  record["slot_key"] = std::string(slot_key);
  record["text"] = std::string(text);
  record["extraction_basis"] = std::string(basis);
  record["classification"] = "instruction_candidate";
  record["semantic_classification_verified"] = false;
  return record;
}

// Handed over as a function so that derive_with_probe does not depend on how the profile is made.
ProbeFn template_probe() {
  // The contract describes the template as a deck on the built-in canvas would use it, whatever layout
  // choices the request makes.
  return [](const std::filesystem::path& file) {
    return tmpl::probe(file.string(), tmpl::TemplateOptions{}, kSlideWidthEmu, kSlideHeightEmu);
  };
}

oxv::Result<oxv::Json> derive(const std::string& path, const oxv::Json& request) {
  return derive_with_probe(path, request, template_probe());
}

oxv::Result<oxv::Json> derive_with_probe(const std::string& path, const oxv::Json& request, const ProbeFn& probe) {
  // The resolved path is used for both hashes, the probe and the recorded source, so they refer to
  // one path even when the given one runs through links.
  auto canonical = oxv::fs::canonical(path);
  if (!canonical) return oxv::fail(fmt::format("template_contract_source_path: {}", canonical.error()));
  // A .potx is a presentation package like a .pptx; only its presentation part's content type differs.
  const std::string extension = oxv::text::ascii_lower(canonical->extension().string());
  if (extension != ".pptx" && extension != ".potx")
    return oxv::fail("template_contract_source_path: 模板必须为 .pptx / .potx");
  // Taken before the probe and compared with a second hash after it, which ties the profile to the
  // hash stored in the contract. Moving either hash to the other side of the probe would lose that
  // tie.
  OXV_TRY(const std::string first_hash, template_file_sha256(*canonical));

  const auto mode = contract_mode(request);
  if (!mode) return oxv::fail("template_contract_mode: template.mode 必须为 clone、brand 或 strict");
  const bool clone = *mode == "clone";
  // Outside clone mode the page keys of the request are not read, and the policy reports this
  // default.
  uint64_t max_pages = kDefaultMaxPages;
  if (clone) {
    OXV_TRY(max_pages, clone_page_limit(request));
  }

  auto profile = probe(*canonical);
  if (!profile) return oxv::fail(fmt::format("template_contract_probe_failed: {}", profile.error()));
  OXV_TRY(const std::string second_hash, template_file_sha256(*canonical));
  if (first_hash != second_hash) return oxv::fail("template_contract_source_changed: 模板在读取期间发生变化");

  // Points into profile, which therefore has to stay alive and unchanged through the loop.
  const oxv::Json* slides = profile->is_object() && profile->contains("source_slides") ? &(*profile)["source_slides"]
                                                                                       : nullptr;
  if (!slides || !slides->is_array()) return oxv::fail("template_contract_probe_invalid: 无源页数组");
  if (slides->empty() || slides->size() > kMaxSourceSlides)
    return oxv::fail("template_contract_source_count: 源模板必须包含 1..500 页");
  const uint64_t slide_count = slides->size();
  OXV_TRY(const std::set<uint64_t> locked, locked_pages(request, slide_count));

  oxv::Json source_pages = oxv::Json::array();
  oxv::Json protected_pages = oxv::Json::array();
  oxv::Json requirements = oxv::Json::array();
  oxv::Json partial = oxv::Json::array();
  std::size_t slot_total = 0;
  for (uint64_t i = 1; i <= slide_count; ++i) {
    const oxv::Json& slide = (*slides)[i - 1];
    auto index = oxv::json::as_u64(dv_member(slide, "source_index"));
    // The number stated by the probe must equal the slide's position, because locks and records
    // below address pages by i.
    if (!index || *index != i) return oxv::fail("template_contract_probe_invalid: 源页码不连续");
    const oxv::Json sha = dv_member(slide, "xml_sha256");
    if (!is_hex64(sha)) return oxv::fail("template_contract_probe_invalid: 源页 XML SHA 缺失");
    // Refers into the local copy sha, so it is valid for this iteration only; the records take
    // copies.
    const std::string& xml_sha = sha.get_ref<const std::string&>();
    const oxv::Json slots = dv_member(slide, "text_slots");
    if (!slots.is_array()) return oxv::fail("template_contract_probe_invalid: 文本槽数组缺失");
    const oxv::Json type_value = dv_member(slide, "page_type");
    // A slide without a page type is treated as content, so it is searched for instructions and is
    // not protected unless locked.
    const std::string page_type = type_value.is_string() ? type_value.get<std::string>() : "content";
    const bool content = page_type == "content";

    oxv::Json slot_records = oxv::Json::array();
    // Keys address slots within one slide: templates number their shapes per slide, so the same key
    // stands on many slides, and a page's replacements only ever reach its own source slide.
    std::set<std::string> keys;
    for (const auto& slot : slots) {
      // Counts over the whole deck, not per slide.
      if (++slot_total > kMaxTextSlots) return oxv::fail("template_contract_slot_bound: 模板文本槽过多");
      const oxv::Json key = dv_member(slot, "replacement_key");
      if (!key.is_string() || !key.get_ref<const std::string&>().starts_with("@"))
        return oxv::fail("template_contract_probe_invalid: 文本槽无稳定替换键");
      if (!keys.insert(key.get<std::string>()).second)
        return oxv::fail("template_contract_probe_invalid: 文本槽替换键重复");
      oxv::Json record = oxv::Json::object();
      record["slot"] = dv_member(slot, "slot");
      record["replacement_key"] = key;
      record["text"] = dv_string(slot, "text");
      record["shape_id"] = dv_member(slot, "shape_id");
      record["shape_name"] = dv_member(slot, "shape_name");
      record["table_cell"] = dv_member(slot, "table_cell");
      // Only content pages yield requirements; slots of other page types are recorded without
      // being examined.
      if (content)
        if (auto basis = instruction_basis(slot))
          requirements.push_back(requirement_record(i, xml_sha, key.get_ref<const std::string&>(),
                                                    record["text"].get_ref<const std::string&>(), *basis));
      // The move has to follow the requirement above, which still reads the text from record.
      slot_records.push_back(std::move(record));
    }
    const oxv::Json notes = dv_member(slide, "notes");
    if (content && notes.is_string()) {
      std::size_t line_number = 0;
      for (std::string_view line : dv_lines(notes.get_ref<const std::string&>())) {
        // Advances for blank lines too, so "@notes/line:3" names the third line of the notes as
        // they stand.
        ++line_number;
        // With no shape name and no table cell, a notes line can qualify only through its length
        // and opening words.
        const oxv::Json probe_slot = {{"text", std::string(line)}, {"shape_name", ""}, {"table_cell", nullptr}};
        if (instruction_basis(probe_slot))
          requirements.push_back(requirement_record(i, xml_sha, fmt::format("@notes/line:{}", line_number), line,
                                                    "instruction_note_line"));
      }
    }
    // Checked once per slide, after both its slots and its notes have added to the list.
    if (requirements.size() > kMaxRequirements)
      return oxv::fail("template_contract_requirement_bound: 模板提示要求过多");

    // A lock protects a page of whatever type and freezes its text, even on a cover. A locked
    // content page still contributes its requirements.
    const bool is_locked = locked.contains(i);
    const bool is_protected = is_protected_type(page_type) || is_locked;
    const bool text_unchanged = is_text_unchanged_type(page_type) || is_locked;
    if (is_protected)
      protected_pages.push_back({{"source_slide", i},
                                 {"page_type", page_type},
                                 {"xml_sha256", xml_sha},
                                 {"text_unchanged", text_unchanged},
                                 {"explicitly_locked", is_locked}});
    const oxv::Json invalid = dv_member(slide, "invalid_fields");
    if (invalid.is_array() && !invalid.empty()) partial.push_back({{"source_slide", i}, {"invalid_fields", invalid}});
    const oxv::Json* fill = oxv::json::pointer(slide, "/body_fill/supported");
    // Body fill is reported as supported only for a boolean true; a missing or other value counts
    // as false.
    source_pages.push_back({{"source_slide", i},
                            {"page_type", page_type},
                            {"xml_sha256", xml_sha},
                            {"protected", is_protected},
                            {"text_unchanged", text_unchanged},
                            {"body_fill_supported", fill && fill->is_boolean() && fill->get<bool>()},
                            {"text_slots", std::move(slot_records)}});
  }
  // Applies to clone mode alone, where each protected page has to fit in the page limit: five
  // protected pages pass a limit of 5, six fail. It waits until the loop has found them all.
  if (clone && protected_pages.size() > max_pages)
    return oxv::fail(fmt::format(
        "template_contract_protected_budget: 必须保留 {} 个封面/目录/章节/结束或锁定页，超过页数上限 {}；需要明确调整用户约束",
        protected_pages.size(), max_pages));

  oxv::Json locked_list = oxv::Json::array();
  // The set iterates in ascending order, so the list comes out sorted however the request ordered
  // it.
  for (uint64_t n : locked) locked_list.push_back(n);
  oxv::Json contract = oxv::Json::object();
  contract["schema"] = kSchema;
  contract["origin"] = "probed_real_template";
  contract["source"] = {{"path", canonical->string()},
                        {"sha256", first_hash},
                        {"slide_count", slide_count},
                        {"canvas", dv_member(*profile, "source_canvas")}};
  contract["mode"] = *mode;
  // True for clone only; brand and strict contracts carry the same policy with this flag false.
  contract["enforced"] = clone;
  contract["policy"] = {{"max_pages", max_pages},
                        {"source_order", "nondecreasing"},
                        {"repeat_content_pages", true},
                        {"repeat_protected_pages", false},
                        {"protected_pages_required", true},
                        {"immutable_directory_and_sections", true},
                        {"stable_slot_keys_required", true},
                        {"locked_source_pages", std::move(locked_list)},
                        {"omitted_branch_requirements", "report_uncovered_without_guessing_applicability"}};
  contract["source_pages"] = std::move(source_pages);
  contract["protected_pages"] = std::move(protected_pages);
  contract["template_requirements"] = std::move(requirements);
  contract["probe_partial_fields"] = std::move(partial);
  // The verification flags are fixed at false because nothing here judges what a text means or
  // where the template came from; the checks cover structure and hashes.
  contract["semantic_verified"] = false;
  contract["source_authenticity_verified"] = false;
  contract["instruction_extraction"] = {
      {"method", "source_slot_names_table_body_cells_and_instruction_markers"},
      {"semantic_completeness_verified", false}};
  contract["limits"] = oxv::Json::array(
      {"This validates source bindings and declared payload coverage, not semantic requirement satisfaction or facts",
       "Page geometry, font integrity and rendered overlap require the clone and visual acceptance gates"});
  return contract;
}

}  // namespace pptx_gen::template_contract
