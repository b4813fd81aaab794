// The context form of tool results: the long-read cut by characters, the research, asset and image
// summaries with their caps, the deck job compaction with its design summary, and the results that
// pass unchanged.
#include "agent/run/result_shaping.h"

#include <gtest/gtest.h>

#include <fstream>

#include "agent/tools/fs_read.h"
#include "common/text.h"
#include "support/tool_workspace.h"

namespace {

using agent_records::message::AgentMessage;
using oxv::Json;

std::string rs_shaped(const std::string& name, const std::string& content) {
  return agent::tool_result_for_context(AgentMessage::tool_result("c1", name, content)).content.value_or("<none>");
}

// Parsing throws on text that is not JSON, so a summary that breaks the format fails its test
// here, before any field is compared.
Json rs_shaped_json(const std::string& name, const Json& content) {
  return Json::parse(rs_shaped(name, oxv::json::compact(content)));
}

std::string rs_repeat(const std::string& piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(ResultShaping, LongReadsKeepHeadAndTailByCharacters) {
  // This character takes three bytes in UTF-8, so 12000 of them make 36000 bytes and still pass
  // whole: the limit counts characters and includes its own value.
  const std::string exact = rs_repeat("字", 12000);
  EXPECT_EQ(rs_shaped("read", exact), exact);
  // One character over the limit: 9000 + 1501 + 1500 = 12001. The cut keeps the first 9000 and the
  // last 1500, and the three different characters show that exactly the 1501 in the middle are
  // dropped.
  const std::string longer = rs_repeat("字", 9000) + rs_repeat("中", 1501) + rs_repeat("尾", 1500);
  const std::string cut = rs_shaped("read", longer);
  EXPECT_EQ(cut, rs_repeat("字", 9000) + "\n… [Agent context compacted; full read output remains in trace] …\n" +
                     rs_repeat("尾", 1500));
  // Other tools and nameless results pass unchanged however long they are; so does text that is no JSON.
  EXPECT_EQ(rs_shaped("grep", longer), longer);
  EXPECT_EQ(agent::tool_result_for_context(AgentMessage::system(longer)).content, longer);
  // These tools get summaries built from parsed JSON, yet an error arrives as plain text. It must
  // reach the model as written, or the reason for the failure would be lost.
  for (auto name : {"web_research", "office_job", "artifact_register", "asset_library_list"}) {
    EXPECT_EQ(rs_shaped(name, "错误：工具失败"), "错误：工具失败") << name;
  }
}

// A deck's run state read whole after a long run: the model gets valid JSON, the whole document on one
// line while it fits, else an outline with the top-level facts exact; a page of the file is cut as before.
TEST(ResultShaping, LongJsonReadsStayWholeJson) {
  oxv::testing::ToolWorkspace workspace;
  const agent::tools::fs_read::ReadTool read;
  // Runs the real read tool and takes the text it would hand to the model, so shaping is tested on
  // actual read output and not on bare file text. A failed read is recorded and gives an empty
  // string, which the length check in the loop then stops on.
  auto read_as_model_sees = [&](const std::string& name, Json args) {
    args["path"] = name;
    auto output = read.execute(args, workspace.context);
    EXPECT_TRUE(output) << output.error().message;
    return output ? output->to_model_string() : std::string();
  };
  Json pages = Json::array();
  // Every page holds 300 characters of issue detail and 210 of observation, so 40 pages come to
  // more than 20,000 even without indentation. The document can't fit on one line, which forces
  // the outline.
  for (int i = 1; i <= 40; ++i)
    pages.push_back({{"page", i},
                     {"qa_status", i % 3 ? "passed" : "needs_fix"},
                     {"visual_issues", Json::array({{{"code", "text_overflow"}, {"detail", rs_repeat("标题溢出 ", 60)}}})},
                     {"visual_observation", rs_repeat("页面观察记录。", 30)}});
  const Json state = {{"target", "/ws/deck.pptx"},
                      {"pptx_sha256", rs_repeat("ab", 32)},
                      {"next_step", "ppt_edit"},
                      {"qa_accepted", false},
                      {"open_steps", {"visual_review", "host_repair_dialog"}},
                      {"pages", pages}};
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before it is read back.
  std::ofstream(workspace.ws / "deck.run_state.json") << state.dump(2);
  // On one line this document is a little over 9000 characters and fits. The padding written below
  // adds 3000 more, so the raw read exceeds the limit while the compact form does not.
  const Json small = {{"next_step", "inspect_deck"}, {"pages", Json::array({{{"page", 1}, {"note", rs_repeat("x", 9000)}}})}};
  // Padded past the context limit with blank lines, fewer than one page of the read.
  std::ofstream(workspace.ws / "small.run_state.json") << small.dump(2, ' ') << "\n" << rs_repeat(" \n", 1500);

  struct Case {
    const char* name;
    Json args;
    const char* header;  // none: the head-and-tail cut of any long read
  } cases[] = {
      {"deck.run_state.json", Json::object(), "[JSON 文件过长"},
      {"small.run_state.json", Json::object(), "[JSON 全文"},
      {"deck.run_state.json", {{"offset", 0}, {"limit", 400}}, nullptr},
  };
  for (const auto& c : cases) {
    const std::string full = read_as_model_sees(c.name, c.args);
    // Shorter input would pass through unchanged and prove nothing about the cut, so the test
    // stops here unless the read is really too long.
    ASSERT_GT(oxv::text::char_count(full), agent::kReadContextLimit) << c.name;
    const std::string seen = rs_shaped("read", full);
    // The 100 characters of slack leave room for the header line above the JSON.
    EXPECT_LE(oxv::text::char_count(seen), agent::kReadContextLimit + 100) << c.name;
    // At two-space indent the deck file runs to 452 lines, so a limit of 400 ends before the
    // closing brackets. Such a page is no complete JSON document and can only be cut as text.
    if (!c.header) {
      EXPECT_NE(seen.find("… [Agent context compacted; full read output remains in trace] …"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(seen.starts_with(c.header)) << seen.substr(0, 200);
    // Header and JSON are divided by the first line break, and all the text after it must parse,
    // so nothing may follow the document. Were there no line break, npos + 1 would wrap to 0 and
    // the parse would fail on the header itself.
    const std::size_t newline = seen.find('\n');
    auto parsed = oxv::json::parse(std::string_view(seen).substr(newline + 1));
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
    if (std::string_view(c.header) == "[JSON 全文") {
      // Equality with the source object shows that only whitespace was given up.
      EXPECT_EQ(*parsed, small);
      continue;
    }
    // open_steps is a list and still has to match in full: the outline shortens the long pages
    // array, not arrays as such.
    for (const char* key : {"target", "pptx_sha256", "next_step", "qa_accepted", "open_steps"})
      EXPECT_EQ((*parsed)[key], state[key]) << key;
    ASSERT_TRUE((*parsed)["pages"].is_array()) << parsed->dump();
    EXPECT_EQ((*parsed)["pages"][0]["page"], 1);
    // The shortened array ends in a string that stands for the pages left out, so code walking it
    // can't assume that its elements are all objects. A find result of 0 means the string begins
    // with this text.
    EXPECT_EQ((*parsed)["pages"].back().get<std::string>().find("…另有 "), 0u) << parsed->dump();
  }
}

TEST(ResultShaping, ResearchSummaryCapsItsIndexes) {
  Json pages = Json::array();
  // Nine pages are one more than the index holds, and titles of 200 characters exceed the 180
  // kept, so both caps apply at once.
  for (int i = 0; i < 9; ++i) pages.push_back({{"id", i}, {"title", rs_repeat("t", 200)}, {"url", "u"}, {"body", "x"}});
  Json facts = Json::array({{{"id", "f1"}, {"claim", "c"}, {"source_refs", {1, 2, 3, 4}}, {"extra", 1}}});
  const Json out = rs_shaped_json("web_research", {{"root", "r"},
                                                   {"manifest_path", "m.json"},
                                                   {"manifest", {{"pages", pages}, {"facts", facts}, {"warnings", {"w"}}}}});
  // Counts come from the full manifest lists and not from the capped indexes: pages is 9 although
  // page_index has 8 entries, and the truncated flag reveals the difference. Figures missing from
  // the manifest appear as null, while a missing assets list counts as 0.
  EXPECT_EQ(out["summary"], Json::parse(R"({"pages":9,"assets":0,"facts":1,"page_index_truncated":true,)"
                                        R"("asset_index_truncated":false,"fact_index_truncated":false,)"
                                        R"("static_pages":null,"browser_pages":null,"conflicts":null,"warnings":["w"]})"));
  EXPECT_EQ(out["page_index"].size(), 8u);
  EXPECT_EQ(out["page_index"][0]["title"], rs_repeat("t", 180) + "...");
  EXPECT_FALSE(out["page_index"][0].contains("body"));
  // Of the four source references three remain, the unlisted extra key goes, and the absent
  // confidence and verification are filled in as null.
  EXPECT_EQ(oxv::json::compact(out["fact_index"]),
            R"([{"id":"f1","claim":"c","source_refs":[1,2,3],"confidence":null,"verification":null}])");
  EXPECT_EQ(out["brief_path"], nullptr);
  EXPECT_TRUE(out["next"].get<std::string>().starts_with("优先直接使用 fact_index"));

  // Without a manifest: zero counts, empty indexes, no truncation.
  const Json bare = rs_shaped_json("web_research", Json::object());
  EXPECT_EQ(bare["summary"]["pages"], 0);
  EXPECT_EQ(bare["summary"]["page_index_truncated"], false);
  EXPECT_EQ(bare["asset_index"], Json::array());
}

TEST(ResultShaping, AssetAndImageSummaries) {
  // A selection result without ranked assets is summarised as a listing.
  const Json listing = rs_shaped_json("asset_library_select",
                                      {{"count", 1}, {"assets", {{{"id", "a"}, {"path", "p"}, {"secret", "s"}}}}, {"policy", "x"}});
  // The entry is built from a fixed list of fields: secret is dropped because it is not on the
  // list, and listed fields the asset lacks come out as null.
  EXPECT_EQ(oxv::json::compact(listing["assets"][0]),
            R"({"id":"a","path":"p","source":null,"source_url":null,"source_page":null,"source_asset_id":null,)"
            R"("role":null,"treatment":null,"fit":null,"focal_point":null,"protected_evidence":null,"width":null,)"
            R"("height":null,"label":null,"inspection":null})");
  EXPECT_EQ(listing["policy"], "x");
  Json ranked = Json::array();
  // Twelve candidates meet a cap of ten. The visual numbers follow the input order, so finding 9
  // at index 9 shows that the first ten were taken without reordering.
  for (int i = 0; i < 12; ++i) ranked.push_back({{"asset", {{"id", i}}}, {"visual", i}, {"score", 1}});
  // The content decides the form, not the tool name: ranked_assets makes this a selection although
  // the tool is the listing one.
  const Json selected = rs_shaped_json("asset_library_list", {{"ranked_assets", ranked}, {"next", "n"}});
  EXPECT_EQ(selected["ranked_assets"].size(), 10u);
  EXPECT_EQ(selected["ranked_assets"][9]["visual"], 9);
  EXPECT_EQ(selected["next"], "n");

  const Json image = rs_shaped_json("image_inspect", {{"model", "m"}, {"analysis", {{{"index", 0}, {"subject", "s"}, {"raw", 1}}}}});
  EXPECT_FALSE(image["analysis"][0].contains("raw"));
  EXPECT_EQ(image["analysis"][0]["subject"], "s");
}

TEST(ResultShaping, DeckJobCompaction) {
  // Each object takes a different path. o1 has a null text and no editable flag, so only its id is
  // left; o2 is editable with a single run, which would just repeat its text; o3 has two runs with
  // different emphasis; o4 is read-only. Empty values such as edit_ops [] or explicit_line_breaks
  // 0 are left out of the result.
  const Json objects_in = Json::array({
      Json{{"object_id", "o1"}, {"text", nullptr}, {"bounds", {{"px", {1, 2}}}},
           {"runs", {{{"text", "a"}, {"font_bindings", {{{"typeface", "Inter"}}, {{"other", 1}}}}}}}},
      Json{{"object_id", "o2"}, {"slide_id", "slide-native-1"}, {"kind", "text"}, {"role", "body"},
           {"editable", true}, {"edit_ops", {"set_object_text"}}, {"text", "One"}, {"read_only_reason", ""},
           {"explicit_line_breaks", 0}, {"bounds", {{"px", {1, 2}}}},
           {"runs", {{{"text", "One"}, {"font_size", 20}, {"font_bindings", {{{"typeface", "Inter"}}}}}}}},
      Json{{"object_id", "o3"}, {"role", "body"}, {"editable", true}, {"edit_ops", {"set_text_runs"}},
           {"text", "Growth strong"}, {"read_only_reason", "explicit_run_edit_required"}, {"explicit_line_breaks", 1},
           {"runs", {{{"text", "Growth "}, {"bold", false}, {"language", "en"}}, {{"text", "strong"}, {"bold", true}}}}},
      Json{{"object_id", "o4"}, {"role", "notes"}, {"editable", false}, {"edit_ops", Json::array()},
           {"text", "Slide 3"}, {"read_only_reason", "notes_metadata_placeholder"}, {"bounds", nullptr},
           {"runs", {{{"text", "Slide 3"}}}}}});
  // The design summary below is worked out from this data. The layouts hero, split, hero give
  // "hero / split", each named once; the palette contributes primary but not accent; and the
  // missing system name is filled by platform-default.
  const Json native = {
      {"ok", true},
      {"resolved_params",
       {{"outline", {{{"page_type", "cover"}, {"layout_variant", "hero"}, {"title", "T"}},
                     {{"page_type", "data"}, {"layout_variant", "split"}},
                     {{"layout_variant", "hero"}}}},
        {"design_plan", {{"palette", {{"primary", "#111"}, {"accent", "#222"}}}}}}},
      {"data",
       {{"slides", {{{"text_slots", {1}}, {"n", 1}}}},
        {"font_audit", {{"slide_text_usage", 1}, {"fonts", 2}}},
        {"slide_object_manifest",
         {{"slides", Json::array({Json{{"slide_id", "slide-native-1"}, {"objects", objects_in}}})}}}}},
      {"output_path", "deck.pptx"}};
  const Json out = rs_shaped_json("office_job", native);
  // resolved_params leaves its slot to the last key, and the design summary is appended.
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  // The input order is ok, resolved_params, data, output_path, so output_path takes second place
  // and comes before data.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "output_path", "data", "resolved_design"}));
  EXPECT_EQ(out["resolved_design"]["final_style_statement"],
            "终稿设计系统：platform-default；视觉风格：通用受控风格；色板角色：primary=#111；布局：hero / split");
  EXPECT_EQ(out["data"]["slides"][0], Json::parse(R"({"n":1})"));
  EXPECT_EQ(out["data"]["font_audit"], Json::parse(R"({"fonts":2})"));
  // Each object keeps what edits address; an editable one its box and, with several runs, their texts and
  // emphasis; a read-only one its reason.
  const std::vector<std::string> objects = {
      R"({"object_id":"o1"})",
      R"({"object_id":"o2","role":"body","editable":true,"edit_ops":["set_object_text"],"text":"One","bounds":{"unit":"px","rect":[1,2]}})",
      R"({"object_id":"o3","role":"body","editable":true,"edit_ops":["set_text_runs"],"text":"Growth strong",)"
      R"("read_only_reason":"explicit_run_edit_required","explicit_line_breaks":1,"runs":[{"text":"Growth "},{"text":"strong","bold":true}]})",
      R"({"object_id":"o4","role":"notes","editable":false,"text":"Slide 3","read_only_reason":"notes_metadata_placeholder"})"};
  // Comparing text also pins the key order and proves that dropped keys are absent, not null. In
  // o3, for instance, bold false disappears while bold true stays.
  for (std::size_t i = 0; i < objects.size(); ++i)
    EXPECT_EQ(oxv::json::compact(out["data"]["slide_object_manifest"]["slides"][0]["objects"][i]), objects[i]);
  EXPECT_EQ(out["data"]["context_compaction"]["font_provenance_omitted"], true);

  // A generated deck keeps its detail; with no design data there is no summary.
  Json generated = native;
  // Only the slide's own id changes, and that is enough to turn compaction off. Object o2 inside
  // it still carries slide-native-1, which does not count.
  generated["data"]["slide_object_manifest"]["slides"][0]["slide_id"] = "s1";
  generated["resolved_params"] = Json::object();
  const Json kept = rs_shaped_json("office_job", generated);
  EXPECT_EQ(kept["data"], generated["data"]);
  // Even an empty resolved_params is removed; with nothing in it to summarise, no resolved_design
  // takes its place.
  EXPECT_FALSE(kept.contains("resolved_params"));
  EXPECT_FALSE(kept.contains("resolved_design"));
  // Each part of the statement falls back by itself: the given system is used, style and palette
  // get default wording, and the layouts stay empty because there is no outline.
  const Json no_palette = rs_shaped_json("office_job", {{"resolved_params", {{"design_plan", {{"system", "s"}}}}}});
  EXPECT_EQ(no_palette["resolved_design"]["final_style_statement"],
            "终稿设计系统：s；视觉风格：通用受控风格；色板角色：按平台默认语义色板；布局：");

  // Fields come out in a fixed order, with artifact_id first although the input starts with
  // sha256. The path is left out, and a null media_type is kept.
  EXPECT_EQ(rs_shaped("artifact_register", R"({"sha256":"h","artifact_id":"a","media_type":null,"path":"/x"})"),
            R"({"artifact_id":"a","media_type":null,"sha256":"h"})");
}

}  // namespace
