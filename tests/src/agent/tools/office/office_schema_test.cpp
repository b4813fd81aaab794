// The office tools' argument schemas as the model sees them, the office_job description, and the reading
// of OfficeParams in object and positional form with the decoder's texts.
#include "agent/tools/office/office_schema.h"

#include <gtest/gtest.h>

namespace office_schema_test {

using oxv::Json;
namespace office = agent::tools::office;

// Returns the names in the order the object yields them. Comparing that list with a vector
// therefore catches a missing, extra or moved member at once.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

TEST(OfficeSchema, PageIrSchemaStatesTheModelFacingFormat) {
  const Json s = office::page_ir_params_schema();
  // A second call must give an equal schema, so building it may not depend on state left by the
  // first.
  EXPECT_EQ(s, office::page_ir_params_schema());
  EXPECT_EQ(keys(s), (std::vector<std::string>{"type", "description", "properties", "required"}));
  EXPECT_EQ(s["required"].dump(), R"(["schema","pages"])");
  EXPECT_EQ(s["properties"]["schema"].dump(), R"({"type":"string","enum":["oxvantis.page_ir.v1"]})");
  EXPECT_EQ(s["properties"]["design_system"]["properties"]["fonts"].dump(),
            R"({"type":"object","additionalProperties":{"type":"object","properties":{"font":{"type":"string"},)"
            R"("latin_font":{"type":"string"},"east_asian_font":{"type":"string"}},"additionalProperties":false}})");
  // These references point into `s`, which must outlive them. `s` is const, so indexing cannot
  // create a missing member: every name on the path has to exist.
  const Json& page = s["properties"]["pages"]["items"];
  // The schema demands no member of a page, although it does demand `schema` and `pages` at the
  // top.
  EXPECT_FALSE(page.contains("required"));
  EXPECT_EQ(page["properties"]["checks"]["properties"]["max_text_lines"].dump(),
            R"({"type":"integer","minimum":1,"maximum":100})");
  const Json& element = page["properties"]["elements"]["items"];
  EXPECT_EQ(keys(element), (std::vector<std::string>{"type", "additionalProperties", "properties", "allOf", "required"}));
  EXPECT_EQ(element["properties"]["kind"]["enum"].dump(), R"(["text","shape","line","image","icon","table","chart"])");
  EXPECT_EQ(element["properties"]["chart"]["properties"]["type"]["enum"].back(), "radar");
  EXPECT_EQ(element["properties"]["bounds"]["properties"]["unit"]["enum"].dump(), R"(["px","pt","emu","relative"])");
  EXPECT_EQ(keys(element["properties"]["style"]["properties"]),
            (std::vector<std::string>{"role", "font_size", "color", "latin_font", "east_asian_font", "font", "bold", "italic",
                                      "line_height", "align", "vertical_align", "header_fill", "header_color", "body_fill",
                                      "body_color", "fill", "line_width", "line_dash"}));
  // The general style sets no lower bound for `font_size`. The minimum of 15 comes from a
  // conditional rule in `allOf`, so it binds only elements that meet that rule's condition.
  EXPECT_EQ(element["properties"]["style"]["properties"]["font_size"].dump(), R"({"type":"number"})");
  const Json& rules = element["allOf"];
  // The checks below index the rules by position, so the count is asserted first, and reordering
  // the rules breaks them even if their content is unchanged.
  ASSERT_EQ(rules.size(), 5u);
  EXPECT_EQ(rules[1]["then"]["properties"]["style"]["properties"]["font_size"].dump(), R"({"type":"number","minimum":15})");
  // In JSON Schema, false as a subschema rejects every value, so an element under this rule may
  // not carry `text` at all.
  EXPECT_EQ(rules[1]["then"]["properties"]["text"], false);
  EXPECT_EQ(rules[2]["if"].dump(), R"({"properties":{"kind":{"enum":["shape","icon"]}}})");
  // No properties combined with `additionalProperties` false means that the only style accepted
  // under this rule is an empty object.
  EXPECT_EQ(rules[4]["then"]["properties"]["style"].dump(), R"({"type":"object","additionalProperties":false,"properties":{}})");
}

TEST(OfficeSchema, OfficeJobSchemaEmbedsPageIrAndStatesTheActionRules) {
  const Json s = office::office_job_params_schema();
  EXPECT_EQ(s, office::office_job_params_schema());
  EXPECT_EQ(keys(s), (std::vector<std::string>{"type", "properties", "required"}));
  EXPECT_EQ(s["required"].dump(), R"(["action"])");
  // The schema gives no list of allowed actions, so a wrong action name passes it; the names are
  // stated in the job description instead.
  EXPECT_FALSE(s["properties"]["action"].contains("enum"));
  EXPECT_EQ(s["properties"]["timeout_ms"].dump(), R"({"type":"integer","default":60000})");
  const Json& params = s["properties"]["params"];
  EXPECT_EQ(keys(params), (std::vector<std::string>{"type", "description", "properties", "additionalProperties"}));
  // The order is part of the expectation: a new parameter has to be added here at the same place
  // as in the schema.
  EXPECT_EQ(keys(params["properties"]),
            (std::vector<std::string>{"path", "output_dir", "target", "edit_mode", "revision_pages", "expected_sha256", "ops",
                                      "deck_patch", "output_destination", "save_path", "output_path", "qa_policy",
                                      "template_contract", "template_contract_policy", "template_requirement_coverage",
                                      "max_page_count", "template", "outline", "page_ir"}));
  const Json& p = params["properties"];
  // The embedded schema must equal the standalone one, so a change to the page format reaches
  // both.
  EXPECT_EQ(p["page_ir"], office::page_ir_params_schema());
  EXPECT_EQ(p["max_page_count"].dump(), R"({"type":"integer","minimum":1,"maximum":500})");
  EXPECT_EQ(p["revision_pages"]["minItems"], 1);
  EXPECT_EQ(p["revision_pages"]["uniqueItems"], true);
  EXPECT_FALSE(p["deck_patch"].contains("items"));
  EXPECT_EQ(p["ops"]["items"].dump(), R"({"type":"object"})");
  // These members carry no `default` keyword, although the description of `qa_policy` names a
  // default in words. The preflight schema differs: it declares its `qa_policy` default.
  for (const char* key : {"qa_policy", "output_destination"}) EXPECT_FALSE(p[key].contains("default")) << key;
  EXPECT_FALSE(p["template"]["properties"]["mode"].contains("default"));
  EXPECT_EQ(p["template"]["additionalProperties"], true);
  EXPECT_EQ(p["outline"]["items"]["additionalProperties"], true);
  const std::string description = params["description"];
  // Only the opening and the ending of this long text are pinned, so its middle can change without
  // failing here; the `qa_policy` description below is compared whole.
  EXPECT_TRUE(description.starts_with("该 action 的参数。ppt_create 可用 output_destination:'workspace|desktop'"));
  EXPECT_TRUE(description.ends_with("inspect_ppt 会读回 page_type/layout_name/visual/notes/has_chart/has_table。"));
  EXPECT_EQ(p["qa_policy"]["description"],
            "质量门禁策略；所有 Agent 新建默认 required。required 必须提供与 outline 同页数的 page_ir 并先 ppt_preflight；非 clone 页有实际元素，"
            "clone 页 elements 留空并保留 source_slide。缺蓝图会在规划/写盘前拒绝，门禁失败不得宣称通过。");
  const Json& coverage = p["template_requirement_coverage"]["items"];
  EXPECT_EQ(coverage["required"].dump(), R"(["requirement_id","addressed_by"])");
  EXPECT_EQ(coverage["properties"]["addressed_by"]["items"]["properties"]["sources"]["items"]["properties"]["kind"]["enum"].size(), 4u);
}

TEST(OfficeSchema, PreflightSchemaAndDescriptions) {
  const Json s = office::ppt_preflight_params_schema();
  EXPECT_EQ(keys(s), (std::vector<std::string>{"type", "properties", "anyOf"}));
  // A call needs either `target` alone or `page_ir` together with `expected_pages`; `page_ir`
  // without the page count meets neither branch.
  EXPECT_EQ(s["anyOf"].dump(), R"([{"required":["target"]},{"required":["page_ir","expected_pages"]}])");
  EXPECT_EQ(s["properties"]["qa_policy"].dump(), R"({"type":"string","enum":["required","best_effort"],"default":"required"})");
  EXPECT_FALSE(s["properties"]["template_mode"].contains("default"));
  EXPECT_EQ(s["properties"]["page_ir"], office::page_ir_params_schema());
  // The office_job description is written out in full; its size is pinned so that any change to it shows.
  const std::string& text = office::office_job_description();
  // `size()` counts bytes, not characters, and a Chinese character usually takes three in UTF-8.
  // After editing the description, take the new number from the byte length.
  EXPECT_EQ(text.size(), 4926u);
  EXPECT_NE(text.find("ppt_open_existing / ppt_create / ppt_edit / inspect_ppt / doc_replace / doc_fill / export_pdf / ping"),
            std::string::npos);
  EXPECT_NE(text.find("params: {action, params, timeout_ms?}"), std::string::npos);
}

TEST(OfficeSchema, OfficeParamsReadsObjectAndArrayForms) {
  struct Case {
    const char* args;
    const char* action;  // null: the read fails with `error`
    bool params_null;
    std::optional<uint64_t> timeout;
    // Null in a failing row means that only the common prefix of the message is checked; otherwise
    // the whole text must match.
    const char* error;
  };
  // In object form, missing and null members read alike and unknown ones are ignored. In array
  // form the places are action, params and timeout, and trailing ones may be left out:
  // `["ping",{},7]` gives a timeout of 7 and params that are an empty object, not null. An empty
  // array and one of four entries both fail.
  const Case cases[] = {
      {R"({"action":"ping"})", "ping", true, std::nullopt, nullptr},
      {R"({"action":"ping","params":null,"timeout_ms":null,"extra":1})", "ping", true, std::nullopt, nullptr},
      {R"({"action":"ppt_create","params":{"a":1},"timeout_ms":5})", "ppt_create", false, 5, nullptr},
      {R"(["export_pdf"])", "export_pdf", true, std::nullopt, nullptr},
      {R"(["ping",{},7])", "ping", false, 7, nullptr},
      {R"({})", nullptr, false, std::nullopt, "参数无效：missing field `action`"},
      {R"([])", nullptr, false, std::nullopt, "参数无效：invalid length 0, expected struct OfficeParams with 3 elements"},
      {R"(["a",null,1,2])", nullptr, false, std::nullopt, "参数无效：invalid length 4, expected fewer elements in array"},
      {R"("x")", nullptr, false, std::nullopt, "参数无效：invalid type: string \"x\", expected struct OfficeParams"},
      {R"({"action":"ping","timeout_ms":-1})", nullptr, false, std::nullopt, nullptr},
      {R"({"action":"ping","timeout_ms":1.5})", nullptr, false, std::nullopt, nullptr},
      {R"({"action":5})", nullptr, false, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    auto read = office::decode_office_params(Json::parse(c.args));
    if (!c.action) {
      // The assertion ends the whole test on a wrong success, because `error()` may be read only
      // when decoding failed.
      ASSERT_FALSE(read) << c.args;
      EXPECT_TRUE(read.error().message.starts_with("参数无效：")) << read.error().message;
      if (c.error) {
        EXPECT_EQ(read.error().message, c.error);
      }
      // A failed read holds no params, so the value checks below must be skipped.
      continue;
    }
    // The streamed message is evaluated only when the assertion fails, which is why `error()` can
    // be named here for a result that normally holds a value.
    ASSERT_TRUE(read) << c.args << ": " << read.error().message;
    EXPECT_EQ(read->action, c.action);
    EXPECT_EQ(read->params.is_null(), c.params_null) << c.args;
    EXPECT_EQ(read->timeout_ms, c.timeout) << c.args;
  }
}

}  // namespace office_schema_test
