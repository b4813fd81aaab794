/*
 * Checks a deck request against a template contract and returns one JSON report.
 * validate_with_probe derives the contract again from the template file and the request, compares
 * the supplied copy with it, and takes its rules from the derived one. When that contract is
 * enforced, PageChecks walks the outline and records which output pages each source slide landed
 * on. The protected-page and requirement checks then read that map, so they have to run after the
 * walk. Findings collects errors and warnings from each stage, and the report is built from it at
 * the end.
 */
#include "pptx_gen/template_contract/validate.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/text.h"

namespace pptx_gen::template_contract {

namespace {

// Caps the stored records, not the count: with 300 findings the report holds 256 records, an
// error_count of 300 and errors_truncated true.
constexpr std::size_t kMaxErrorRecords = 256;

// Gives a reference into `object`, or to one shared null when the key is absent or `object` is not
// an object, so lookups can be nested without checks between them. The reference lives no longer
// than `object`. An absent key and an explicit null look the same here; vl_find tells them apart.
const oxv::Json& vl_member(const oxv::Json& object, std::string_view key) {
  static const oxv::Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it != object.end() ? *it : kNull;
}

bool vl_blank(std::string_view text) { return oxv::text::trim(text).empty(); }

// Tells a filled field from an empty one. A boolean or number counts as content whatever its
// value, so false and 0 do too; null, blank text and an empty array or object do not.
bool vl_has_content(const oxv::Json* value) {
  if (!value) return false;
  if (value->is_boolean() || value->is_number()) return true;
  if (value->is_string()) return !vl_blank(value->get_ref<const std::string&>());
  if (value->is_array() || value->is_object()) return !value->empty();
  return false;
}

const oxv::Json* vl_find(const oxv::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() ? &*it : nullptr;
}

// A value that is not a string gives the same empty result as blank text, so a caller that must
// tell them apart has to test the type itself.
std::string vl_trimmed(const oxv::Json& value) {
  return value.is_string() ? std::string(oxv::text::trim(value.get_ref<const std::string&>())) : std::string();
}

// Errors keep the first 256 records and count them all, so a flood of findings cannot grow the report.
struct Findings {
  oxv::Json errors = oxv::Json::array();
  std::size_t count = 0;
  // Warnings have no cap and do not enter `count`, so they leave the report's ok flag alone.
  oxv::Json warnings = oxv::Json::array();

  // Counts before testing the cap, so the total stays exact once records are no longer stored.
  // Members of `extra` are written last and would replace code, path or message if they used those
  // names.
  void add(std::string_view code, std::string path, std::string_view message, oxv::Json extra = oxv::Json::object()) {
    ++count;
    if (errors.size() >= kMaxErrorRecords) return;
    oxv::Json record = {{"code", code}, {"path", std::move(path)}, {"message", message}};
    for (auto& [key, value] : extra.items()) record[key] = value;
    errors.push_back(std::move(record));
  }
};

// One page of the derived contract in a form the page checks can read quickly. Its position in the
// vector is its identity: source slide n is element n - 1.
struct SourcePage {
  std::string page_type;
  std::string xml_sha256;
  bool is_protected = false;
  bool text_unchanged = false;
  bool body_fill_supported = false;
  std::map<std::string, std::string> slot_texts;  // replacement key to text
};

// Turns the contract's source_pages into SourcePage values. Each item yields a page even when its
// fields are missing, because skipping one would shift the slide number of those after it.
std::vector<SourcePage> source_pages_of(const oxv::Json& contract) {
  std::vector<SourcePage> pages;
  const oxv::Json& list = vl_member(contract, "source_pages");
  if (!list.is_array()) return pages;
  for (const auto& item : list) {
    SourcePage page;
    const auto& type = vl_member(item, "page_type");
    // The fallback matters: "content" is the one type check_page lets repeat on neighbouring
    // output pages.
    page.page_type = type.is_string() ? type.get<std::string>() : "content";
    if (const auto& sha = vl_member(item, "xml_sha256"); sha.is_string()) page.xml_sha256 = sha.get<std::string>();
    // A missing flag compares unequal to true, so the three flags default to false.
    page.is_protected = vl_member(item, "protected") == true;
    page.text_unchanged = vl_member(item, "text_unchanged") == true;
    page.body_fill_supported = vl_member(item, "body_fill_supported") == true;
    if (const auto& slots = vl_member(item, "text_slots"); slots.is_array())
      for (const auto& slot : slots)
        if (const auto& key = vl_member(slot, "replacement_key"); key.is_string()) {
          // A slot without string text is still stored, with empty text, so its key stays a known
          // replacement target.
          const auto& text = vl_member(slot, "text");
          page.slot_texts[key.get<std::string>()] = text.is_string() ? text.get<std::string>() : std::string();
        }
    pages.push_back(std::move(page));
  }
  return pages;
}

// Checks the form of a source declaration only; no file or address is opened. A local_file or
// user_provided source needs a non-blank reference, a not_available one needs a trimmed reason of
// at least 8 characters, and an unknown kind fails.
bool is_valid_source(const oxv::Json& source) {
  const auto& kind = vl_member(source, "kind");
  if (!kind.is_string()) return false;
  const std::string& k = kind.get_ref<const std::string&>();
  const std::string reference = vl_trimmed(vl_member(source, "reference"));
  if (k == "local_file" || k == "user_provided") return !reference.empty();
  if (k == "website") {
    // Uses the untrimmed reference, so a leading space or an upper-case scheme makes the website
    // source invalid.
    const auto& raw = vl_member(source, "reference");
    if (!raw.is_string()) return false;
    const std::string& r = raw.get_ref<const std::string&>();
    return r.starts_with("https://") || r.starts_with("http://");
  }
  if (k == "not_available") return oxv::text::char_count(vl_trimmed(vl_member(source, "reason"))) > 7;
  return false;
}

// What output page `page` really carries for `slot_key`: the joined template body, or its replacement.
std::optional<std::string> page_payload(const oxv::Json& outline, uint64_t page, std::string_view slot_key) {
  // Page numbers are 1-based, so 0 has to be refused before the subtraction below.
  if (page == 0 || page > outline.size()) return std::nullopt;
  const oxv::Json& entry = outline[page - 1];
  if (slot_key == "template_body") {
    const oxv::Json& body = vl_member(entry, "template_body");
    if (!body.is_array()) return std::nullopt;
    std::string joined;
    // Items are joined by a newline: ["A", "B"] gives "A\nB", and a coverage record must quote
    // exactly that. One item that is not a string voids the whole payload.
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (!body[i].is_string()) return std::nullopt;
      if (i) joined += "\n";
      joined += body[i].get_ref<const std::string&>();
    }
    return joined;
  }
  const oxv::Json& replacements = vl_member(entry, "template_text_replacements");
  const oxv::Json& value = vl_member(replacements, slot_key);
  // A slot the page does not replace has no payload, so leaving the template's own text in place
  // cannot count as an answer to a prompt.
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// State for one walk over one outline. It holds references, so the request, the sources and the
// findings must outlive it. `output_pages` and `mapping` are its results and are complete only
// after check_outline returns.
struct PageChecks {
  const oxv::Json& request;
  const std::vector<SourcePage>& sources;
  Findings& findings;
  std::map<uint64_t, std::vector<uint64_t>> output_pages;  // source slide to its output pages, 1-based
  oxv::Json mapping = oxv::Json::array();

  void check_outline(const oxv::Json& outline, const oxv::Json& contract) {
    const oxv::Json* max_value = oxv::json::pointer(contract, "/policy/max_pages");
    // Falls back to 500 when the contract has no readable limit. An outline of exactly `limit`
    // pages passes.
    const uint64_t limit = max_value ? oxv::json::as_u64(*max_value).value_or(500) : 500;
    if (outline.size() > limit)
      findings.add("template_contract_page_limit", "/outline", fmt::format("成稿 {} 页超过用户上限 {} 页", outline.size(), limit));
    const oxv::Json* ir_pages = oxv::json::pointer(request, "/page_ir/pages");
    // A `pages` value that is not an array is treated as if there were no PageIR, so neither the
    // count nor the per-page comparison runs on it.
    if (ir_pages && !ir_pages->is_array()) ir_pages = nullptr;
    if (ir_pages && ir_pages->size() != outline.size())
      findings.add("template_contract_page_ir_count", "/page_ir/pages", "PageIR 与成稿大纲必须同页数、同源页映射");
    // Holds the source slide of the last page whose mapping was valid. A page with an invalid one
    // leaves it unchanged: with slides 1, 3, invalid, 2, the final 2 is compared with 3 and
    // reported as out of order.
    std::optional<uint64_t> previous;
    for (std::size_t i = 0; i < outline.size(); ++i)
      check_page(i, outline[i], ir_pages && i < ir_pages->size() ? &(*ir_pages)[i] : nullptr, previous);
  }

  void check_page(std::size_t i, const oxv::Json& page, const oxv::Json* ir_page, std::optional<uint64_t>& previous) {
    const uint64_t output_page = i + 1;
    auto s = oxv::json::as_u64(vl_member(page, "source_slide"));
    // Returns early because the checks below need a real source page, and `*s - 1` is used as an
    // index. Such a page enters neither `mapping` nor `output_pages`, so later stages do not see
    // it.
    if (!s || *s == 0 || *s > sources.size()) {
      findings.add("template_contract_source_mapping", fmt::format("/outline/{}/source_slide", i),
                   "每页须声明真实且有效的 source_slide；不能自由重画模板页", {{"output_page", output_page}});
      return;
    }
    const SourcePage& source = sources[*s - 1];
    const oxv::Json extra = {{"output_page", output_page}, {"source_slide", *s}};
    if (previous && *s < *previous)
      findings.add("template_contract_source_order", fmt::format("/outline/{}/source_slide", i),
                   "源页映射必须非递减，保持原目录及章节叙事顺序", extra);
    // Compares neighbours only. A repeat further away, such as 2, 3, 2, must step backwards
    // somewhere and so is caught by the order check above.
    if (previous && *s == *previous && source.page_type != "content")
      findings.add("template_contract_protected_repeat", fmt::format("/outline/{}/source_slide", i),
                   "只能复制正文源页，封面、目录、章节和结束页不得重复", extra);
    // Updated even after an order finding, so one misplaced page does not make the following ones
    // fail: 1, 3, 2, 3 gives a single order finding.
    previous = *s;
    // Pages are visited in order, so each list is ascending.
    output_pages[*s].push_back(output_page);
    mapping.push_back({{"output_page", output_page},
                       {"source_slide", *s},
                       {"page_type", source.page_type},
                       {"source_xml_sha256", source.xml_sha256}});
    // The outline may leave page_type out; only a string that differs from the source page's type
    // is a finding.
    if (const auto& type = vl_member(page, "page_type"); type.is_string() && type.get<std::string>() != source.page_type)
      findings.add("template_contract_page_role", fmt::format("/outline/{}/page_type", i), "成稿页型必须与映射的原模板页型一致",
                   extra);
    if (ir_page) {
      const auto& ir_source = vl_member(*ir_page, "source_slide");
      if (oxv::json::as_u64(ir_source) != s)
        findings.add("template_contract_page_ir_mapping", fmt::format("/page_ir/pages/{}/source_slide", i),
                     "PageIR 必须保留与 outline 相同的 source_slide", extra);
      const auto& elements = vl_member(*ir_page, "elements");
      if (elements.is_array() && !elements.empty())
        findings.add("template_contract_page_ir_redraw", fmt::format("/page_ir/pages/{}/elements", i),
                     "模板保留模式只能原位填充，不能插入自行重画的 PageIR 元素", extra);
    }
    // Any content under these keys is a finding, which by vl_has_content includes `false` and 0.
    // Null, blank or empty values pass.
    for (const char* key : {"elements", "bullets", "subtitle", "chart", "table", "map", "visual"})
      if (vl_has_content(vl_find(page, key)))
        findings.add("template_contract_freeform_content", fmt::format("/outline/{}/{}", i, key),
                     "该字段不会在模板克隆中绘制；须用稳定原位文本槽或模板支持的 template_body", extra);
    // Uses vl_find so that an explicit null is seen as present and reported as a wrong type, while
    // an absent key is accepted.
    if (const oxv::Json* replacements = vl_find(page, "template_text_replacements")) {
      if (!replacements->is_object()) {
        findings.add("template_contract_replacements_type", fmt::format("/outline/{}/template_text_replacements", i),
                     "原位替换必须是稳定 @key 到字符串的对象", extra);
      } else {
        for (const auto& [key, value] : replacements->items()) {
          const std::string path = fmt::format("/outline/{}/template_text_replacements/{}", i, key);
          auto slot = source.slot_texts.find(key);
          // An unknown key and a non-string value share this finding. The branch must come first,
          // since the next one reads both the slot and the string.
          if (slot == source.slot_texts.end() || !value.is_string()) {
            findings.add("template_contract_slot_key", path, "替换必须使用真实模板文本槽的稳定 @key 和字符串值", extra);
          } else if (source.text_unchanged && value.get_ref<const std::string&>() != slot->second) {
            // Repeating the slot's exact text on an unchanged page is accepted; any difference,
            // even in spaces, is a finding.
            findings.add("template_contract_protected_text", path, "原目录、章节、结束或用户锁定页的文字必须原样保留", extra);
          }
        }
      }
    }
    const oxv::Json* body = vl_find(page, "template_body");
    // A null or empty body is skipped, so the type test below does not meet an empty array. The
    // support and type checks are independent, and one body can fail both.
    if (vl_has_content(body)) {
      const std::string path = fmt::format("/outline/{}/template_body", i);
      if (source.is_protected || !source.body_fill_supported)
        findings.add("template_contract_body_unsupported", path, "只有真实 probe 认定支持的空白正文页可填充 template_body", extra);
      bool typed = body->is_array();
      // `typed` stands first in the conjunction and the string test precedes get_ref, so get_ref
      // is not reached for an item that is not a string.
      if (typed)
        for (const auto& item : *body) typed = typed && item.is_string() && !vl_blank(item.get_ref<const std::string&>());
      if (!typed) findings.add("template_contract_body_type", path, "template_body 必须为非空字符串数组", extra);
    }
  }
};

}  // namespace

oxv::Json validate(const std::string& path, const oxv::Json& supplied, const oxv::Json& request) {
  return validate_with_probe(path, supplied, request, template_probe());
}

// Runs all stages and reports problems as findings rather than stopping at the first one.
// `supplied` is only compared with the derived contract; no rule below is read from it.
oxv::Json validate_with_probe(const std::string& path, const oxv::Json& supplied, const oxv::Json& request,
                              const ProbeFn& probe) {
  Findings findings;
  oxv::Json mapping = oxv::Json::array();
  oxv::Json retained = oxv::Json::array();
  oxv::Json omitted = oxv::Json::array();
  oxv::Json declared = oxv::Json::array();
  auto derived = derive_with_probe(path, request, probe);
  // Stays null when derivation fails, which the report code uses to write null for the contract,
  // its hash and the enforced flag.
  oxv::Json contract = nullptr;
  if (!derived) {
    findings.add("template_contract_source_unavailable", "/template/path", derived.error());
  } else {
    contract = std::move(*derived);
    const auto& schema = vl_member(supplied, "schema");
    const oxv::Json* supplied_sha = oxv::json::pointer(supplied, "/source/sha256");
    const oxv::Json* derived_sha = oxv::json::pointer(contract, "/source/sha256");
    // An else-if chain from the broadest cause to the narrowest, so one bad contract gives one
    // finding. A changed file, for instance, is reported as such and not also as a mismatch. The
    // later checks still run on the derived contract.
    if (!(schema.is_string() && schema.get<std::string>() == kSchema))
      findings.add("template_contract_schema", "/template_contract/schema", "缺少由真实模板生成的约束合同");
    else if (!supplied_sha || !oxv::json::same_json(*supplied_sha, *derived_sha))
      findings.add("template_contract_source_changed", "/template_contract/source/sha256",
                   "模板源文件已变化，必须重新读取模板和生成合同");
    else if (!oxv::json::same_json(supplied, contract))
      findings.add("template_contract_authority_mismatch", "/template_contract",
                   "合同与真实模板及当前用户页数/保护约束不一致，不能采用调用方伪造的模板画像或删改要求");

    if (const oxv::Json* given = oxv::json::pointer(request, "/template/path"); given && given->is_string()) {
      // The request's path is made canonical before comparison, so a different spelling of the
      // same location can still match the contract's path.
      auto canonical = oxv::fs::canonical(given->get<std::string>());
      const oxv::Json* derived_path = oxv::json::pointer(contract, "/source/path");
      if (!canonical || !derived_path || *derived_path != canonical->string())
        findings.add("template_contract_path_mismatch", "/template/path", "制作参数与权威合同必须引用同一真实模板路径");
    }

    const std::vector<SourcePage> sources = source_pages_of(contract);
    const oxv::Json& outline = vl_member(request, "outline");
    // Without enforcement the outline, protected pages and prompts go unchecked, and the mapping
    // and requirement lists stay empty in the report; the contract and path findings above still
    // count.
    if (vl_member(contract, "enforced") == true) {
      if (!outline.is_array() || outline.empty()) {
        findings.add("template_contract_outline_missing", "/outline", "必须提供保留模板源页映射的成稿大纲");
      } else {
        PageChecks checks{request, sources, findings, {}, oxv::Json::array()};
        checks.check_outline(outline, contract);
        mapping = std::move(checks.mapping);
        const auto& output_pages = checks.output_pages;
        // An unmapped slide gives an empty list. Slide 0 is such a case because check_page refuses
        // it, so a record without a readable source_slide is handled as omitted.
        auto pages_of = [&](uint64_t s) {
          auto it = output_pages.find(s);
          return it == output_pages.end() ? std::vector<uint64_t>() : it->second;
        };

        // Requires each protected slide exactly once. Unlike the neighbour test in check_page,
        // this also catches a repeated protected page of type "content". A repeated cover can be
        // reported by both.
        for (const auto& record : vl_member(contract, "protected_pages")) {
          const uint64_t s = oxv::json::as_u64(vl_member(record, "source_slide")).value_or(0);
          const auto pages = pages_of(s);
          if (pages.empty())
            findings.add("template_contract_protected_missing", "/outline", "不能省略原模板封面、目录、章节、结束或用户锁定页",
                         {{"source_slide", s}, {"page_type", vl_member(record, "page_type")}});
          else if (pages.size() > 1)
            findings.add("template_contract_protected_repeat", "/outline", "保护源页必须且只能保留一次",
                         {{"source_slide", s}, {"output_pages", pages}});
        }

        const oxv::Json& requirements = vl_member(contract, "template_requirements");
        std::set<std::string> requirement_ids;
        for (const auto& r : requirements)
          if (const auto& id = vl_member(r, "id"); id.is_string()) requirement_ids.insert(id.get<std::string>());
        // Points into the request's own records, which outlive the map. The first record for a
        // known id is kept; later ones are findings and are not merged, so all answers to a prompt
        // belong in one record.
        std::map<std::string, const oxv::Json*> coverage;
        if (const oxv::Json* records = vl_find(request, "template_requirement_coverage")) {
          if (!records->is_array()) {
            findings.add("template_requirement_coverage_type", "/template_requirement_coverage", "提示回应记录必须为数组");
          } else {
            for (std::size_t k = 0; k < records->size(); ++k) {
              const std::string path_k = fmt::format("/template_requirement_coverage/{}", k);
              const auto& id = vl_member((*records)[k], "requirement_id");
              if (!id.is_string()) {
                findings.add("template_requirement_id", path_k, "回应记录缺少真实 requirement_id");
                continue;
              }
              const std::string& text = id.get_ref<const std::string&>();
              if (!requirement_ids.contains(text) || coverage.contains(text)) {
                findings.add("template_requirement_unknown_or_duplicate", path_k, "提示回应必须引用真实且唯一的 requirement_id",
                             {{"requirement_id", text}});
                continue;
              }
              coverage[text] = &(*records)[k];
            }
          }
        }

        // Keeps the first non-blank reason per slide and skips malformed entries without a
        // finding. The reasons are only quoted in the omission records and do not change the
        // result.
        std::map<uint64_t, std::string> dropped_reasons;
        if (const auto& dropped = vl_member(request, "dropped_source_slides"); dropped.is_array())
          for (const auto& entry : dropped) {
            auto s = oxv::json::as_u64(vl_member(entry, "source_slide"));
            const auto& reason = vl_member(entry, "reason");
            if (s && reason.is_string() && !vl_blank(reason.get_ref<const std::string&>()) && !dropped_reasons.contains(*s))
              dropped_reasons[*s] = reason.get<std::string>();
          }

        for (const auto& r : requirements) {
          const std::string id = vl_member(r, "id").is_string() ? vl_member(r, "id").get<std::string>() : "";
          const uint64_t s = oxv::json::as_u64(vl_member(r, "source_slide")).value_or(0);
          const oxv::Json& slot_key = vl_member(r, "slot_key");
          const std::string r_key = slot_key.is_string() ? slot_key.get<std::string>() : "";
          const oxv::Json& r_text = vl_member(r, "text");
          const auto pages = pages_of(s);
          // A prompt whose source page was dropped gives a warning, not an error. If that page is
          // protected, the loop above has already reported its absence as an error.
          if (pages.empty()) {
            oxv::Json record = {{"requirement_id", id},
                                {"source_slide", s},
                                {"slot_key", slot_key},
                                {"text", r_text},
                                {"status", "uncovered_omitted_source_page"},
                                {"declared_omission_reason",
                                 dropped_reasons.contains(s) ? oxv::Json(dropped_reasons[s]) : oxv::Json(nullptr)},
                                {"applicability_verified", false}};
            oxv::Json warning = {{"code", "template_requirement_omitted"},
                                 {"message", "该源页未保留，原提示未覆盖；省略理由仅是声明，未自动认定该分支不适用"}};
            // Copies the fields before `record` is moved into `omitted` below.
            for (auto& [key, value] : record.items()) warning[key] = value;
            findings.warnings.push_back(std::move(warning));
            omitted.push_back(std::move(record));
            continue;
          }
          retained.push_back(
              {{"requirement_id", id}, {"source_slide", s}, {"output_pages", pages}, {"slot_key", slot_key}, {"text", r_text}});
          // Pages on which this prompt has a fully accepted answer. An entry gets in only after
          // passing every test in the loop, so a rejected entry does not block a later good one
          // for the same page.
          std::set<uint64_t> covered;
          auto found = coverage.find(id);
          const oxv::Json* addressed = found == coverage.end() ? nullptr : vl_find(*found->second, "addressed_by");
          if (addressed && addressed->is_array()) {
            for (const auto& entry : *addressed) {
              const auto& page_value = vl_member(entry, "output_page");
              auto page = oxv::json::as_u64(page_value);
              if (!page || std::find(pages.begin(), pages.end(), *page) == pages.end()) {
                findings.add("template_requirement_page_binding", "/template_requirement_coverage/addressed_by",
                             "提示回应必须绑定该真实源页的保留成稿页", {{"requirement_id", id}, {"source_slide", s}});
                continue;
              }
              const oxv::Json extra = {{"requirement_id", id}, {"output_page", *page}};
              const auto& key_value = vl_member(entry, "slot_key");
              const std::string key = key_value.is_string() ? key_value.get<std::string>() : "";
              // The answer must sit in the prompt's own slot. A prompt from the "@notes/" group is
              // the exception: any non-empty key will do, including "template_body", provided the
              // content test below finds the text there.
              if (key.empty() || (!r_key.starts_with("@notes/") && key != r_key)) {
                findings.add("template_requirement_slot_binding", "/template_requirement_coverage/addressed_by/slot_key",
                             "提示回应须绑定原提示文本槽；不能在无关位置宣称已回应", extra);
                continue;
              }
              const auto& content = vl_member(entry, "content");
              const std::string content_trimmed = vl_trimmed(content);
              auto payload = page_payload(outline, *page, key);
              // The content needs at least 8 characters once trimmed and must differ from the
              // prompt itself. The comparison with the page's payload is untrimmed, so an extra
              // space or line break at either end makes it fail.
              if (!content.is_string() || oxv::text::char_count(content_trimmed) <= 7 || content_trimmed == vl_trimmed(r_text) ||
                  !payload || *payload != content.get_ref<const std::string&>()) {
                findings.add("template_requirement_material_payload", "/template_requirement_coverage/addressed_by/content",
                             "必须提供实际填入成稿原位槽/正文的内容，不能保留提示原文、只写标签或仅在元数据中声称完成", extra);
                continue;
              }
              const auto& sources_value = vl_member(entry, "sources");
              bool sources_ok = sources_value.is_array() && !sources_value.empty();
              if (sources_ok)
                for (const auto& source : sources_value) sources_ok = sources_ok && is_valid_source(source);
              if (!sources_ok) {
                findings.add("template_requirement_source_declaration", "/template_requirement_coverage/addressed_by/sources",
                             "须声明本地资料、官网、用户提供来源，或明确缺资料及原因；来源真实性另行验收", extra);
                continue;
              }
              if (!covered.insert(*page).second) {
                findings.add("template_requirement_duplicate_page", "/template_requirement_coverage/addressed_by",
                             "同一提示的同一成稿页回应不能重复", extra);
                continue;
              }
              // Records what was established and no more: the text is really in the page, while
              // its meaning and its sources stay marked as unverified.
              declared.push_back({{"requirement_id", id},
                                  {"source_slide", s},
                                  {"output_page", *page},
                                  {"slot_key", key},
                                  {"content", content},
                                  {"sources", sources_value},
                                  {"payload_bound", true},
                                  {"semantic_requirement_satisfied", "unverified"},
                                  {"source_authenticity_verified", false}});
            }
          }
          // Each output page needs its own answer: a prompt whose source slide became pages 5 and
          // 6 needs two entries. A page whose entries were all rejected is reported here too,
          // beside the specific finding.
          for (uint64_t page : pages)
            if (!covered.contains(page))
              findings.add("template_requirement_unaddressed", "/template_requirement_coverage",
                           "保留页的每项原提示都必须有绑定实际成稿内容与资料来源声明的回应记录",
                           {{"requirement_id", id},
                            {"source_slide", s},
                            {"output_page", page},
                            {"slot_key", slot_key},
                            {"original_requirement", r_text}});
        }
      }
    }
  }

  oxv::Json report = oxv::Json::object();
  report["schema"] = "oxvantis.template_contract_validation.v1";
  // Uses the full count, so warnings alone leave the report ok.
  report["ok"] = findings.count == 0;
  report["enforced"] = contract.is_null() ? oxv::Json(nullptr) : vl_member(contract, "enforced");
  // `sha` points into `contract`, so it must be copied into the report before the contract is
  // moved out at the end.
  const oxv::Json* sha = contract.is_null() ? nullptr : oxv::json::pointer(contract, "/source/sha256");
  report["checked_template_sha256"] = sha ? *sha : oxv::Json(nullptr);
  report["errors"] = std::move(findings.errors);
  report["error_count"] = findings.count;
  report["errors_truncated"] = findings.count > kMaxErrorRecords;
  report["warnings"] = std::move(findings.warnings);
  report["source_mapping"] = std::move(mapping);
  report["requirement_review"] = {{"retained_requirements", std::move(retained)},
                                  {"omitted_requirements", std::move(omitted)},
                                  {"declared_coverage", std::move(declared)},
                                  {"semantic_verified", false},
                                  {"source_authenticity_verified", false}};
  // These flags are constant: the checks here cover structure and text binding, so even an ok
  // report makes no claim about meaning or appearance.
  report["semantic_verified"] = false;
  report["visual_qa_passed"] = false;
  report["contract"] = std::move(contract);
  return report;
}

}  // namespace pptx_gen::template_contract
