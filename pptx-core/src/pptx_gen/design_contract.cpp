/*
 * Checks what a deck request declares about its claims, sources, data and page rhythm, and reports
 * the findings without judging whether the content is true. validate reads the contract's
 * switches, walks outline and Page IR pages side by side, and hands chart and table payloads to
 * dc_check_payload. Findings are collected per page, then copied into the report's errors or
 * warnings. A finding is an error when the contract is marked explicit and the matching switch is
 * on, and a warning otherwise. The run of equal page types is carried between pages, so they must
 * be visited in order.
 */
#include "pptx_gen/design_contract.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.h"

namespace pptx_gen::design_contract {

namespace {

// Spelled with hyphens or as single words, because validate turns underscores in a page type into
// hyphens before looking here.
constexpr std::string_view kStructuralTypes[] = {"cover", "agenda", "toc", "catalog", "directory",
                                                 "section", "chapter", "divider", "closing"};
constexpr std::string_view kCardLayouts[] = {"card-grid", "cards", "three-cards", "four-cards", "card-wall"};

// Stands in for a missing or malformed contract, so that the switches read as off without a
// separate branch.
const oxv::Json kContractEmpty = oxv::Json::object();

// Accepts null and non-object input, which lets lookups be nested without checks, as in evidence
// then refs. The result points into the given object and is valid as long as that object is
// unchanged. A member holding JSON null is still found and gives a non-null pointer.
const oxv::Json* dc_member(const oxv::Json* object, std::string_view key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(std::string(key));
  return it == object->end() ? nullptr : &*it;
}

bool dc_structural(std::string_view type) {
  return std::find(std::begin(kStructuralTypes), std::end(kStructuralTypes), type) != std::end(kStructuralTypes);
}

// The Page IR page's member when it has one (even an unusable one), else the outline page's.
const oxv::Json* dc_paired(const oxv::Json* outline, const oxv::Json* ir, std::string_view key) {
  // With an IR title of "" and an outline title of "Sales", the empty one is returned, and the
  // caller's trimmed_str then finds no title.
  if (const oxv::Json* v = dc_member(ir, key)) return v;
  return dc_member(outline, key);
}

// Reduces a reference to one text key: a string itself, or the first non-blank member in the order
// below. {"id": " ", "title": "Report"} gives "Report". A source cited once by url and once by id
// therefore counts as two.
std::optional<std::string> dc_ref_key(const oxv::Json& item) {
  if (item.is_string()) return trimmed_str(&item);
  if (!item.is_object()) return std::nullopt;
  for (std::string_view key : {"url", "id", "ref", "asset_id", "title"})
    if (auto v = trimmed_str(dc_member(&item, key))) return v;
  return std::nullopt;
}

void dc_add_refs(std::set<std::string>& out, const oxv::Json* list) {
  auto refs = ref_set(list);
  out.insert(refs.begin(), refs.end());
}

// The set is sorted, so the reported references do not depend on the order in which they were
// cited.
oxv::Json dc_array(const std::set<std::string>& set) {
  oxv::Json out = oxv::Json::array();
  for (const auto& s : set) out.push_back(s);
  return out;
}

// The contract's switches as validate read them. explicit_contract gates the others: without it
// their findings remain warnings. max_run is the longest run of one page type that passes without
// a finding.
struct DcSwitches {
  bool explicit_contract = false;
  bool claims = false, source_refs = false, provenance = false, synthetic = false, card_wall = false, repetition = false;
  std::size_t max_run = 2;
};

// A declared value and the original it is compared with. Both pointers borrow from the request, so
// a pair must not outlive it.
struct DcPair {
  std::string field;
  const oxv::Json* declared;
  const oxv::Json* source;
};

// Checks one chart or table and appends a single record for it, plus an issue for each problem
// found. path is the payload's place in the request and starts the field names of its issues.
void dc_check_payload(const oxv::Json& payload, const std::string& path, std::size_t page, const DcSwitches& sw,
                      oxv::Json& issues, oxv::Json& records) {
  const auto refs = ref_set(dc_member(&payload, "source_refs"));
  const oxv::Json* provenance = dc_member(&payload, "provenance");
  if (provenance && !provenance->is_object()) provenance = nullptr;
  const oxv::Json* synthetic_flag = dc_member(&payload, "synthetic");
  const oxv::Json* fabricated = dc_member(provenance, "fabricated");
  const auto kind = trimmed_str(dc_member(provenance, "kind"));
  // One sign is enough: a synthetic flag or a fabricated flag that is JSON true, or one of the
  // three kinds.
  const bool synthetic = (synthetic_flag && *synthetic_flag == true) || (fabricated && *fabricated == true) ||
                         (kind && (*kind == "synthetic" || *kind == "generated" || *kind == "illustrative"));
  // Declared synthetic data keeps that status even when it cites sources, and synthetic data
  // without sources still gets the missing-references issue below.
  const std::string status = synthetic ? "declared_synthetic" : !refs.empty() ? "source_declared_unverified" : "missing_source_refs";
  const bool error_prov = sw.explicit_contract && sw.provenance;
  if (refs.empty())
    push_issue(issues, "data_source_refs_missing", error_prov, page, path + ".source_refs",
               "图表或表格数据需要独立来源及口径，页面级引用不能替代数据溯源");
  if (synthetic)
    push_issue(issues, "synthetic_data_declared", sw.explicit_contract && sw.synthetic, page, path,
               "载荷声明了生成或示意数据，必须显著标注；不可作为真实测量结果呈现");
  const auto mode = trimmed_str(dc_member(provenance, "mode"));
  const bool verbatim = mode && *mode == "verbatim";
  // Pairs are collected from the shape of the payload: a table with cols, a plain values list, or
  // chart series. They are compared later, and just for verbatim payloads.
  std::vector<DcPair> pairs;
  const oxv::Json* data = dc_member(&payload, "data");
  const oxv::Json* source_values = dc_member(provenance, "source_values");
  if (dc_member(data, "cols")) {
    const oxv::Json* source = dc_member(provenance, "source_data");
    // source_data is preferred; source_values serves when it is an object with cols or rows of its
    // own.
    if (!source && source_values && source_values->is_object()) source = source_values;
    if (source) {
      for (std::string_view key : {"cols", "rows"}) {
        const oxv::Json* d = dc_member(data, key);
        const oxv::Json* s = dc_member(source, key);
        if (d && s) pairs.push_back({fmt::format("data.{}", key), d, s});
      }
    } else if (dc_member(data, "rows") && source_values && source_values->is_array()) {
      // A bare array of source values is taken as the rows, so the column headings go uncompared.
      pairs.push_back({"data.rows", dc_member(data, "rows"), source_values});
    }
  } else if (dc_member(&payload, "values") && source_values) {
    pairs.push_back({"values", dc_member(&payload, "values"), source_values});
  } else {
    const oxv::Json* series = dc_member(&payload, "series");
    // Series may sit directly on the payload or under data; the direct place is tried first.
    if (!series || !series->is_array()) series = dc_member(data, "series");
    if (series && series->is_array()) {
      const oxv::Json* list = dc_member(provenance, "source_series");
      if (!list) list = source_values;
      for (std::size_t i = 0; i < series->size(); ++i) {
        const oxv::Json* values = dc_member(&(*series)[i], "values");
        if (!values || !list || !list->is_array()) continue;
        const oxv::Json* source = nullptr;
        // Series are matched by position, not by name. With source_values [[1,2],[3,4]], the
        // second series is compared with [3,4].
        if (i < list->size()) {
          const oxv::Json& item = (*list)[i];
          if (const oxv::Json* v = dc_member(&item, "values")) source = v;
          else if (item.is_array()) source = &item;
        }
        // A lone series may have its source as a flat list. For source_values [1,2] the first item
        // is the number 1, which gives no source, so the whole list is used.
        if (!source && series->size() == 1 && i == 0) source = source_values;
        if (source) pairs.push_back({fmt::format("series[{}].values", i), values, source});
      }
    }
  }
  bool compared = false;
  // Matching column headings alone do not count as a comparison of data, so such a payload still
  // gets the missing-values issue.
  for (const auto& p : pairs) compared = compared || p.field != "data.cols";
  oxv::Json names = oxv::Json::array();
  if (verbatim) {
    for (const auto& p : pairs) {
      names.push_back(p.field);
      // The issue points at the innermost differing element that can be located, not just at the
      // field.
      if (!oxv::json::same_json(*p.declared, *p.source))
        push_issue(issues, "verbatim_data_mismatch", error_prov, page,
                   first_difference_path(*p.declared, *p.source, path + "." + p.field),
                   "声明为原样引用的数据与提供的原始值不一致，需要核对");
    }
    if (!compared)
      push_issue(issues, "verbatim_source_values_missing", error_prov, page, path + ".provenance",
                 "声明为原样引用，但未提供可比较的 source_values 或 source_data.cols/rows");
  }
  oxv::Json record = oxv::Json::object();
  record.get_ref<oxv::Json::object_t&>().reserve(6);
  record["field"] = path;
  record["status"] = status;
  record["source_refs"] = dc_array(refs);
  record["truth_verified"] = false;
  // Says that a comparison took place, not that it succeeded; a mismatch shows up as an issue.
  record["verbatim_comparison"] = verbatim && compared ? "performed" : "not_performed";
  record["compared_fields"] = std::move(names);
  records.push_back(std::move(record));
}

}  // namespace

// Null, a non-string and a blank string all give no value, so callers need one test for "nothing
// usable was supplied".
std::optional<std::string> trimmed_str(const oxv::Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  auto t = oxv::text::trim(value->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A switch counts as on only for a JSON boolean true; a string or a number leaves it off.
bool flag_set(const oxv::Json& object, std::string_view key) {
  const oxv::Json* v = dc_member(&object, key);
  return v && v->is_boolean() && v->get<bool>();
}

// A lone string is not accepted as a list and gives an empty set. Items without a usable key are
// dropped and duplicates merge.
std::set<std::string> ref_set(const oxv::Json* list) {
  std::set<std::string> out;
  if (!list || !list->is_array()) return out;
  for (const auto& item : *list)
    if (auto key = dc_ref_key(item)) out.insert(*key);
  return out;
}

void push_issue(oxv::Json& issues, std::string_view code, bool error, std::size_t page, std::string field,
                std::string_view message) {
  oxv::Json issue = oxv::Json::object();
  issue.get_ref<oxv::Json::object_t&>().reserve(5);
  issue["code"] = std::string(code);
  issue["severity"] = error ? "error" : "warning";
  issue["page"] = page;
  issue["field"] = std::move(field);
  issue["message"] = std::string(message);
  issues.push_back(std::move(issue));
}

// Descends through arrays of equal length to the first element that differs. For path "data.rows",
// [[1,2],[3,4]] against [[1,2],[3,5]] gives "data.rows[1][1]". Objects and arrays of different
// lengths end the search at the current path.
std::string first_difference_path(const oxv::Json& declared, const oxv::Json& source, std::string path) {
  if (declared.is_array() && source.is_array() && declared.size() == source.size()) {
    for (std::size_t i = 0; i < declared.size(); ++i)
      if (!oxv::json::same_json(declared[i], source[i]))
        return first_difference_path(declared[i], source[i], fmt::format("{}[{}]", path, i));
  }
  return path;
}

// Builds the report for a whole request. Missing or mistyped parts of the request count as absent.
oxv::Json validate(const oxv::Json& request) {
  const oxv::Json* contract = dc_member(&request, "design_contract");
  if (!contract || !contract->is_object()) contract = &kContractEmpty;
  DcSwitches sw;
  sw.explicit_contract = flag_set(*contract, "explicit_user_contract");
  sw.claims = flag_set(*contract, "require_claims");
  sw.source_refs = flag_set(*contract, "require_source_refs");
  sw.provenance = flag_set(*contract, "require_data_provenance");
  sw.synthetic = flag_set(*contract, "disallow_synthetic_data");
  sw.card_wall = flag_set(*contract, "forbid_card_wall");
  if (const oxv::Json* max = dc_member(contract, "max_consecutive_page_type"); max && max->is_number_integer()) {
    const auto v = max->get<int64_t>();
    // Zero, like a missing or non-integer limit, leaves the switch off and the limit at 2. A
    // negative value turns the switch on with the limit still 2; a value of 3 allows runs of
    // three.
    if (v != 0) {
      sw.repetition = true;
      sw.max_run = v > 0 ? static_cast<std::size_t>(v) : 2;
    }
  }
  const oxv::Json* outline = dc_member(&request, "outline");
  const oxv::Json* ir_pages = oxv::json::pointer(request, "/page_ir/pages");
  // An outline array sets the page count even when it is empty. With three outline pages and five
  // IR pages, the last two IR pages are not visited.
  const std::size_t n = outline && outline->is_array() ? outline->size() : ir_pages && ir_pages->is_array() ? ir_pages->size() : 0;
  const oxv::Json* mode = oxv::json::pointer(request, "/template/mode");
  const bool clone = mode && mode->is_string() && oxv::text::equal_ignoring_ascii_case(mode->get_ref<const std::string&>(), "clone");
  const oxv::Json* source_slides = oxv::json::pointer(request, "/template_profile/source_slides");

  oxv::Json errors = oxv::Json::array(), warnings = oxv::Json::array(), pages = oxv::Json::array();
  std::size_t run = 0;
  std::optional<std::string> previous;
  // i is the 1-based page number used in the report, hence i - 1 for the lists.
  for (std::size_t i = 1; i <= n; ++i) {
    const oxv::Json* op = outline && outline->is_array() && i - 1 < outline->size() ? &(*outline)[i - 1] : nullptr;
    const oxv::Json* ip = ir_pages && ir_pages->is_array() && i - 1 < ir_pages->size() ? &(*ir_pages)[i - 1] : nullptr;
    std::string page_type = trimmed_str(dc_paired(op, ip, "page_type")).value_or("content");
    std::replace(page_type.begin(), page_type.end(), '_', '-');
    std::string source_type = page_type;
    if (const oxv::Json* ss = dc_paired(op, ip, "source_slide"); ss && ss->is_number_integer() && source_slides &&
                                                                 source_slides->is_array()) {
      // Looks up the template slide this page was made from. The first slide with that index ends
      // the search; if it names no type, the page's own type stands.
      for (const auto& slide : *source_slides) {
        const oxv::Json* index = dc_member(&slide, "source_index");
        if (index && index->is_number_integer() && index->get<int64_t>() == ss->get<int64_t>()) {
          if (const oxv::Json* t = dc_member(&slide, "page_type"); t && t->is_string()) source_type = t->get<std::string>();
          break;
        }
      }
    }
    // A page cloned from a structural template slide is excused from the page-level claim and
    // source checks and from the repetition check. Its explicit claims, payloads and card layout
    // are still checked.
    const bool protected_clone = clone && dc_structural(source_type);
    const bool exempt = dc_structural(page_type) || protected_clone;
    oxv::Json issues = oxv::Json::array();

    std::set<std::string> refs;
    std::vector<const oxv::Json*> claims;
    // References and claims from both sides are pooled. The outline's claims come first, so with
    // two of them claims[2] in an issue is the first IR claim, and a claim given on both sides
    // counts twice.
    for (const oxv::Json* side : {op, ip}) {
      dc_add_refs(refs, dc_member(side, "source_refs"));
      dc_add_refs(refs, dc_member(dc_member(side, "evidence"), "refs"));
      dc_add_refs(refs, dc_member(dc_member(side, "chart"), "source_refs"));
      dc_add_refs(refs, dc_member(dc_member(side, "table"), "source_refs"));
      if (const oxv::Json* list = dc_member(side, "claims"); list && list->is_array())
        for (const auto& claim : *list) {
          claims.push_back(&claim);
          dc_add_refs(refs, dc_member(&claim, "source_refs"));
        }
      if (const oxv::Json* elements = dc_member(side, "elements"); elements && elements->is_array())
        for (const auto& e : *elements) {
          dc_add_refs(refs, dc_member(&e, "source_refs"));
          dc_add_refs(refs, dc_member(dc_member(&e, "chart"), "source_refs"));
          dc_add_refs(refs, dc_member(dc_member(&e, "table"), "source_refs"));
        }
    }
    std::optional<std::string> claim_text;
    // A blank claim falls through to the conclusion and then to the title, so a titled page meets
    // this check.
    for (std::string_view key : {"claim", "conclusion", "title"}) {
      if ((claim_text = trimmed_str(dc_paired(op, ip, key)))) break;
    }
    const bool claims_error = sw.explicit_contract && sw.claims;
    const bool refs_error = sw.explicit_contract && sw.source_refs;
    if (!exempt) {
      // One entry in the claims list is enough here, even without text; the loop below reports
      // such an entry by itself.
      if (!claim_text && claims.empty())
        push_issue(issues, "claim_missing", claims_error, i, "claim", "缺少明确论断；可提供 claim、conclusion 或有证据支持的标题");
      if (refs.empty())
        push_issue(issues, "source_refs_missing", refs_error, i, "source_refs", "正文页缺少 source_refs，无法追溯论断；此检查不判断论断真伪");
    }
    // Runs for exempt pages too: a claim that is declared must have text and sources whatever the
    // page type.
    for (std::size_t j = 0; j < claims.size(); ++j) {
      const oxv::Json* claim = claims[j];
      if (!trimmed_str(dc_member(claim, "text")) && !trimmed_str(dc_member(claim, "claim")) &&
          !trimmed_str(dc_member(claim, "conclusion")))
        push_issue(issues, "claim_text_missing", claims_error, i, fmt::format("claims[{}].text", j),
                   "显式论断条目缺少文本，空条目不能满足论断要求");
      // Looks at the claim's own references, not at the pooled set, so a source elsewhere on the
      // page does not cover it.
      if (ref_set(dc_member(claim, "source_refs")).empty())
        push_issue(issues, "claim_source_refs_missing", refs_error, i, fmt::format("claims[{}].source_refs", j),
                   "该显式论断缺少自己的 source_refs；页面其他来源不自动证明此论断");
    }
    oxv::Json data = oxv::Json::array();
    const std::pair<const oxv::Json*, const char*> sides[] = {{op, "outline"}, {ip, "page_ir"}};
    for (const auto& [side, prefix] : sides) {
      // A null payload counts as absent. Another value that is not an object is still checked and
      // ends up without sources.
      for (std::string_view key : {"chart", "table"})
        if (const oxv::Json* payload = dc_member(side, key); payload && !payload->is_null())
          dc_check_payload(*payload, fmt::format("{}.{}", prefix, key), i, sw, issues, data);
      if (const oxv::Json* elements = dc_member(side, "elements"); elements && elements->is_array())
        for (std::size_t k = 0; k < elements->size(); ++k)
          for (std::string_view key : {"chart", "table"})
            if (const oxv::Json* payload = dc_member(&(*elements)[k], key); payload && !payload->is_null())
              dc_check_payload(*payload, fmt::format("{}.elements[{}].{}", prefix, k, key), i, sw, issues, data);
    }
    if (protected_clone) {
      // A protected clone breaks the run, so equal pages before and after it are not counted
      // together.
      run = 0;
      previous.reset();
    } else {
      // With the limit at 2, three content pages in a row raise the issue on the third, and a
      // fourth raises it again with run at 4.
      run = previous && *previous == page_type ? run + 1 : 1;
      previous = page_type;
      if (run > sw.max_run)
        push_issue(issues, "page_type_repetition", sw.explicit_contract && sw.repetition, i, "page_type",
                   fmt::format("连续 {} 页使用 {}；考虑插入结论、对比或结构页形成阅读停顿", run, page_type));
    }
    for (const auto& [side, prefix] : sides) {
      (void)prefix;
      const auto layout = trimmed_str(dc_member(side, "layout_variant"));
      const oxv::Json* cards = dc_member(side, "cards");
      std::size_t card_roles = 0;
      if (const oxv::Json* elements = dc_member(side, "elements"); elements && elements->is_array())
        for (const auto& e : *elements) {
          const auto role = trimmed_str(dc_member(dc_member(&e, "style"), "role"));
          // Adds 1 or 0, as the condition is a bool.
          card_roles += role && (*role == "card" || *role == "card-container");
        }
      // Three cards or three card containers are the smallest number that counts as a wall.
      // Outline and IR are judged separately, so their counts do not add up.
      const bool wall = (layout && std::find(std::begin(kCardLayouts), std::end(kCardLayouts), *layout) != std::end(kCardLayouts)) ||
                        (cards && cards->is_array() && cards->size() > 2) || card_roles > 2;
      if (wall) {
        push_issue(issues, "card_wall", sw.explicit_contract && sw.card_wall, i, "layout_variant",
                   "检测到显式卡片网格或多个卡片容器；检查层级、留白和结构关系，避免卡片墙");
        // One finding per page is enough, so the IR side is not examined once the outline has
        // matched.
        break;
      }
    }
    bool has_error = false;
    for (const auto& issue : issues) {
      const bool err = issue["severity"] == "error";
      // Issues are copied here because the page's record keeps them as well. This loop and the
      // status below need the list before it is moved into the record.
      has_error = has_error || err;
      (err ? errors : warnings).push_back(issue);
    }
    // Records and the report are made with room for their members: growing an object copies them.
    oxv::Json record = oxv::Json::object();
    record.get_ref<oxv::Json::object_t&>().reserve(12);
    record["page"] = i;
    record["page_type"] = page_type;
    record["protected_clone_page"] = protected_clone;
    // A page fails on an error; warnings alone ask for a look by a person.
    record["status"] = has_error ? "failed" : issues.empty() ? "passed" : "needs_review";
    record["claim"] = claim_text ? oxv::Json(*claim_text) : oxv::Json();
    record["declared_claim_count"] = claims.size();
    record["source_refs"] = dc_array(refs);
    // Exempt pages need no evidence even when they cite some, so that case is tested first.
    record["evidence_status"] = exempt ? "not_required" : !refs.empty() ? "declared_unverified" : "missing";
    record["data"] = std::move(data);
    record["issues"] = std::move(issues);
    record["truth_verified"] = false;
    pages.push_back(std::move(record));
  }
  oxv::Json report = oxv::Json::object();
  report.get_ref<oxv::Json::object_t&>().reserve(7);
  report["schema_version"] = "oxvantis.design_contract.v1";
  // Has to be read before errors is moved into the report, since a moved-from list would look
  // empty and turn ok true.
  report["ok"] = errors.empty();
  report["explicit_user_contract"] = sw.explicit_contract;
  report["errors"] = std::move(errors);
  report["warnings"] = std::move(warnings);
  report["pages"] = std::move(pages);
  report["semantic_verification"] = {{"status", "not_performed"},
                                     {"truth_verified", false},
                                     {"detail", "只核对结构化论断、来源声明、数据口径与版式节奏；引用存在、标题措辞和关键词均不证明内容真实"}};
  return report;
}

}  // namespace pptx_gen::design_contract
