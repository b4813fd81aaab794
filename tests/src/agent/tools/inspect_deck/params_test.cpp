// The deck review's arguments: the description and schema pinned byte for byte, decoding of the object
// and positional forms with their error texts, and the checks in order on real files inside and outside
// the read roots.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "agent/tools/inspect_deck/params.h"
#include "common/crypto.h"
#include "path_guard/tool_paths.h"
#include "support/temp_home.h"

namespace {

namespace params_fs = std::filesystem;
namespace params_deck = agent::tools::inspect_deck;

// An output stream does not create folders, so the parents are made first. The temporary stream
// closes at the end of its statement, so the bytes are in the file before a test reads it.
void params_write(const params_fs::path& path, const std::string& bytes) {
  params_fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The text must be valid JSON, because the parse result is dereferenced without a check; use it
// for literals only.
oxv::Json params_json(std::string_view text) { return *oxv::json::parse(text); }

TEST(InspectDeckParams, DescriptionIsPinnedByLengthAndDigest) {
  const std::string_view text = params_deck::inspect_deck_description();
  // A wording change shifts the digest and usually the length, so both are updated together. The
  // prefix and suffix checks below show at a glance whether an end of the text was lost.
  EXPECT_EQ(text.size(), 2450u);
  EXPECT_EQ(oxv::crypto::sha256_hex(text), "483c447e60b2efec7b0aa640cdc9293610316e30435054078ee690c41973ed75");
  EXPECT_TRUE(text.starts_with("把刚生成的 .pptx 渲染成逐页图片"));
  EXPECT_TRUE(text.ends_with("不得当作视觉 QA 通过。"));
}

TEST(InspectDeckParams, SchemaIsPinnedWithKeyOrderAndNumberKinds) {
  const oxv::Json& schema = params_deck::inspect_deck_params_schema();
  // The digest covers the compact text, so moving a key or turning 0 into 0.0 changes it even when
  // the schema means the same. The text is streamed on failure to show what was hashed.
  EXPECT_EQ(oxv::crypto::sha256_hex(oxv::json::compact(schema)),
            "e04ec918f0c09d02502d7273392536d5ae52994d76092b1003c67ac57ab17437")
      << oxv::json::compact(schema);
  std::vector<std::string> keys;
  for (const auto& [key, value] : schema["properties"].items()) keys.push_back(key);
  // This order is also the order of the positional array form: path is element 0, diff_threshold
  // element 6 and office_deck_document element 9. Reordering one without the other would break the
  // match between schema and decoder.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "objective", "max_pages", "resume_from", "compare_path",
                                            "compare_pages", "diff_threshold", "renderer", "slide_object_manifest",
                                            "office_deck_document"}));
  const oxv::Json& threshold = schema["properties"]["diff_threshold"];
  // The bounds are stored as integers and the default as a floating point number, which print
  // differently in JSON and so feed into the digest above.
  EXPECT_TRUE(threshold["minimum"].is_number_integer());
  EXPECT_TRUE(threshold["maximum"].is_number_integer());
  EXPECT_TRUE(threshold["default"].is_number_float());
  EXPECT_EQ(schema["required"], params_json(R"(["path"])"));
}

TEST(InspectDeckParams, CapabilitiesAreTheFrameworkInference) {
  // The declared capabilities must equal what the framework infers from the tool's name, so a
  // change in the inference rules shows up here.
  EXPECT_EQ(params_deck::inspect_deck_capabilities(), agent::tool::inferred_capabilities("inspect_deck"));
  EXPECT_EQ(params_deck::inspect_deck_capabilities().front(), "office");
  EXPECT_EQ(agent::tool::inferred_danger_class("inspect_deck", params_deck::kInspectDeckDanger),
            agent::tool::ToolDangerClass::safe_read);
  EXPECT_TRUE(agent::tool::AllowRequirements::for_danger(params_deck::kInspectDeckDanger).web);
}

TEST(InspectDeckParams, ObjectAndArrayFormsDecodeWithDefaults) {
  // One call covers the lenient side of the object form: the unknown key extra is ignored, a null
  // objective counts as absent, the integer 1 is accepted as a threshold of 1.0, and the renderer
  // may be written as a map with a null value.
  const auto object = params_deck::decode_inspect_deck_params(params_json(
      R"({"path":"a.pptx","extra":1,"objective":null,"max_pages":3,"compare_pages":[2,1],"diff_threshold":1,
          "renderer":{"auto":null},"office_deck_document":{"objects":[]}})"));
  ASSERT_TRUE(object.has_value()) << object.error().message;
  EXPECT_EQ(object->path, "a.pptx");
  EXPECT_FALSE(object->objective.has_value());
  EXPECT_EQ(object->max_pages, 3u);
  EXPECT_EQ(object->compare_pages, (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(object->diff_threshold, 1.0);
  EXPECT_EQ(object->renderer, params_deck::InspectRenderer::automatic);
  EXPECT_FALSE(object->slide_object_manifest.has_value());
  EXPECT_EQ(*object->office_deck_document, params_json(R"({"objects":[]})"));

  // Three elements are enough: those left out take their defaults, so the threshold becomes 0.02
  // and the renderer stays unset. A null in the third place leaves max_pages unset too.
  const auto short_array = params_deck::decode_inspect_deck_params(params_json(R"(["b.pptx", "目标", null])"));
  ASSERT_TRUE(short_array.has_value()) << short_array.error().message;
  EXPECT_EQ(short_array->path, "b.pptx");
  EXPECT_EQ(short_array->objective, "目标");
  EXPECT_FALSE(short_array->max_pages.has_value());
  EXPECT_EQ(short_array->diff_threshold, 0.02);
  EXPECT_FALSE(short_array->renderer.has_value());

  // All ten places are filled, and null stands for an optional value that is not given. The
  // threshold cannot be skipped that way, since null is refused for it in the next test.
  const auto full_array = params_deck::decode_inspect_deck_params(
      params_json(R"(["c.pptx", null, 2, "latest", null, null, 0.5, "auto", {"slides":[1]}, null])"));
  ASSERT_TRUE(full_array.has_value()) << full_array.error().message;
  EXPECT_EQ(full_array->resume_from, "latest");
  EXPECT_EQ(full_array->diff_threshold, 0.5);
  EXPECT_EQ(*full_array->slide_object_manifest, params_json(R"({"slides":[1]})"));
}

TEST(InspectDeckParams, BadArgumentsGiveTheDecoderText) {
  struct Case {
    std::string args;
    std::string message;
  };
  // Only path is required, and null is refused for path and diff_threshold because neither is
  // optional. Page counts and page numbers must be non-negative integers, so -1, 1.5 and a -2
  // inside the list each fail with their own text. An array needs at least the path and at most
  // ten elements: zero and eleven are both refused.
  const std::vector<Case> cases = {
      {R"({})", "参数无效：missing field `path`"},
      {R"({"path":null})", "参数无效：invalid type: null, expected a string"},
      {R"({"path":"a","renderer":"libreoffice"})", "参数无效：unknown variant `libreoffice`, expected `auto`"},
      {R"({"path":"a","renderer":1})", "参数无效：invalid type: integer `1`, expected string or map"},
      {R"({"path":"a","max_pages":-1})", "参数无效：invalid value: integer `-1`, expected usize"},
      {R"({"path":"a","max_pages":1.5})", "参数无效：invalid type: floating point `1.5`, expected usize"},
      {R"({"path":"a","compare_pages":[1,-2]})", "参数无效：invalid value: integer `-2`, expected usize"},
      {R"({"path":"a","diff_threshold":null})", "参数无效：invalid type: null, expected f64"},
      {R"([])", "参数无效：invalid length 0, expected struct InspectDeckParams with 10 elements"},
      {R"(["a",null,null,null,null,null,0.02,null,null,null,null])",
       "参数无效：invalid length 11, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    const auto decoded = params_deck::decode_inspect_deck_params(params_json(c.args));
    ASSERT_FALSE(decoded.has_value()) << c.args;
    EXPECT_EQ(decoded.error().message, c.message) << c.args;
  }
  // The repeated key goes through the decoder that takes raw text, where both occurrences are
  // still present to be noticed.
  const auto repeated = params_deck::decode_inspect_deck_params_text(R"({"path":"a","path":"b"})");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().message, "参数无效：duplicate field `path`");
}

// Real files for the checks. The members initialise in declaration order and each path builds on
// an earlier one, so home must stay first and workspace must stay ahead of deck and baseline. The
// outside folder is a sibling of the workspace, so "../outside/visual-review.json" names a file
// that exists and is refused for its place, not for being missing.
struct ParamsRoots {
  oxv::testing::TempHome home;
  params_fs::path workspace = home.root() / "ws";
  params_fs::path outside = home.root() / "outside";
  params_fs::path deck = workspace / "deck.pptx";
  params_fs::path baseline = workspace / "base.pptx";

  ParamsRoots() {
    params_write(deck, "PK deck");
    params_write(baseline, "PK base");
    params_write(workspace / "run-1" / "visual-review.json", "{}");
    params_write(workspace / "run-1" / "notes.json", "{}");
    params_write(outside / "visual-review.json", "{}");
  }

  // Decoding and checking run in sequence and share one error type, so a decoding failure would
  // surface as a check failure; the exact message comparison tells them apart.
  agent_records::tool::ToolResult<params_deck::CheckedInspectDeck> check(std::string_view args) const {
    auto decoded = params_deck::decode_inspect_deck_params(params_json(args));
    if (!decoded) return std::unexpected(decoded.error());
    return params_deck::check_inspect_deck_params(std::move(*decoded), workspace, {});
  }
};

TEST(InspectDeckParams, ChecksRefuseWithTheirTextsInOrder) {
  ParamsRoots roots;
  const std::string outside_review = (roots.outside / "visual-review.json").string();
  struct Case {
    std::string args;
    std::string message;  // empty: accepted
  };
  // Resuming with "latest" or a path excludes max_pages and compare_path, whereas "fresh" and
  // "none" do not count as resuming and combine with both. Naming compare_pages without
  // compare_path is refused even for an empty list. The threshold range includes both ends: 0 and
  // 1 pass, -0.1 and 1.5 do not. Page limits of 0 and 100 pass here, because clamping them is left
  // to effective_max_pages.
  const std::vector<Case> cases = {
      {R"({"path":"deck.pptx","resume_from":" fresh ","max_pages":3})", ""},
      {R"({"path":"deck.pptx","resume_from":"none","compare_path":"base.pptx"})", ""},
      {R"({"path":"deck.pptx","resume_from":"latest","max_pages":3})",
       std::string(params_deck::kResumeCombinationError)},
      {R"({"path":"deck.pptx","resume_from":"latest","compare_path":"base.pptx"})",
       std::string(params_deck::kResumeCombinationError)},
      // The combination is refused before the resume path is even resolved.
      {R"({"path":"deck.pptx","resume_from":"nowhere.json","max_pages":1})",
       std::string(params_deck::kResumeCombinationError)},
      {R"({"path":"deck.pptx","compare_pages":[]})", std::string(params_deck::kCompareSettingsError)},
      {R"({"path":"deck.pptx","compare_pages":[1]})", std::string(params_deck::kCompareSettingsError)},
      {R"({"path":"deck.pptx","compare_path":"base.pptx","compare_pages":[]})", ""},
      {R"({"path":"deck.pptx","diff_threshold":1.5})", std::string(params_deck::kCompareSettingsError)},
      {R"({"path":"deck.pptx","diff_threshold":-0.1})", std::string(params_deck::kCompareSettingsError)},
      {R"({"path":"deck.pptx","diff_threshold":0})", ""},
      {R"({"path":"deck.pptx","diff_threshold":1})", ""},
      {R"({"path":"deck.pptx","max_pages":0})", ""},
      {R"({"path":"deck.pptx","max_pages":100})", ""},
  };
  for (const Case& c : cases) {
    const auto checked = roots.check(c.args);
    if (c.message.empty()) {
      // The streamed error() is evaluated only when the expectation fails, which is exactly when
      // the result holds an error.
      EXPECT_TRUE(checked.has_value()) << c.args << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked.has_value()) << c.args;
      EXPECT_EQ(checked.error().message, c.message) << c.args;
    }
  }

  // A non-finite threshold cannot come from JSON text; the check still refuses it.
  params_deck::InspectDeckParams infinite;
  infinite.path = "deck.pptx";
  infinite.diff_threshold = std::numeric_limits<double>::infinity();
  // The struct is passed as a copy, so it can be changed and checked again below.
  const auto refused = params_deck::check_inspect_deck_params(infinite, roots.workspace, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, params_deck::kCompareSettingsError);
  // NaN compares false with both bounds, so a test written as "below 0 or above 1" would let it
  // through; this case keeps the check from being simplified to that.
  infinite.diff_threshold = std::nan("");
  EXPECT_FALSE(params_deck::check_inspect_deck_params(infinite, roots.workspace, {}).has_value());

  // Paths refused by the read roots give that refusal, not a later check's text.
  struct Refusal {
    std::string args;
    std::string refused_argument;
  };
  // The first and last calls also carry a threshold of 5, which alone would give the compare
  // settings error. Getting the path refusal instead shows that the deck and the baseline are
  // resolved before the threshold is judged.
  const std::vector<Refusal> refusals = {
      {R"({"path":"../outside/visual-review.json","diff_threshold":5})", "../outside/visual-review.json"},
      {R"({"path":"deck.pptx","resume_from":")" + outside_review + R"("})", outside_review},
      {R"({"path":"deck.pptx","compare_path":"missing.pptx","diff_threshold":5})", "missing.pptx"},
  };
  for (const Refusal& r : refusals) {
    const auto checked = roots.check(r.args);
    ASSERT_FALSE(checked.has_value()) << r.args;
    // The expected text comes from the path guard itself, given the argument exactly as the call
    // spelled it, so its wording is not copied here.
    const auto direct = path_guard::resolve_in_read_roots(roots.workspace, {}, r.refused_argument);
    ASSERT_FALSE(direct.has_value()) << r.args;
    EXPECT_EQ(checked.error().message, direct.error().message) << r.args;
  }
}

TEST(InspectDeckParams, AcceptedCallsCarryDeckResumeBaselineAndObjective) {
  ParamsRoots roots;
  // A blank resume_from means a fresh run and a blank objective means the default goal, just as if
  // neither had been given.
  const auto fresh = roots.check(R"({"path":"deck.pptx","objective":"   ","resume_from":"  "})");
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
  EXPECT_EQ(fresh->deck.path, params_fs::canonical(roots.deck).string());
  // The digest is that of the fixture's deck bytes, so the check has read the file and not merely
  // resolved its path.
  EXPECT_EQ(fresh->deck.sha256, oxv::crypto::sha256_hex("PK deck"));
  EXPECT_EQ(fresh->resume.kind, params_deck::ResumeRequest::Kind::fresh);
  EXPECT_FALSE(fresh->baseline.has_value());
  EXPECT_EQ(fresh->objective, "评估整体版面专业度与可读性");

  const auto latest = roots.check(R"({"path":"deck.pptx","objective":" 看图表 ","resume_from":" latest "})");
  ASSERT_TRUE(latest.has_value()) << latest.error().message;
  EXPECT_EQ(latest->resume.kind, params_deck::ResumeRequest::Kind::latest);
  EXPECT_EQ(latest->objective, "看图表");

  // The resume path is only resolved here; its file name is judged by the resume step itself.
  for (const std::string name : {"visual-review.json", "notes.json"}) {
    // The raw string pieces join into a value such as "run-1/notes.json", a path relative to the
    // workspace; the checkpoint comes back canonical.
    const auto explicit_path = roots.check(R"({"path":"deck.pptx","resume_from":"run-1/)" + name + R"("})");
    ASSERT_TRUE(explicit_path.has_value()) << explicit_path.error().message;
    EXPECT_EQ(explicit_path->resume.kind, params_deck::ResumeRequest::Kind::path);
    EXPECT_EQ(explicit_path->resume.checkpoint, params_fs::canonical(roots.workspace / "run-1" / name));
  }

  const auto compared = roots.check(R"({"path":"deck.pptx","compare_path":"base.pptx","compare_pages":[1]})");
  ASSERT_TRUE(compared.has_value()) << compared.error().message;
  ASSERT_TRUE(compared->baseline.has_value());
  // Baseline and deck hold different bytes, so swapping the two fingerprints would fail here.
  EXPECT_EQ(compared->baseline->sha256, oxv::crypto::sha256_hex("PK base"));
}

TEST(InspectDeckParams, MaxPagesIsClampedByTheRun) {
  // No limit stays no limit and is not turned into 60. Given values are held between 1 and 60: 0
  // becomes 1, 7 is kept and 100 becomes 60.
  EXPECT_EQ(params_deck::effective_max_pages(std::nullopt), std::nullopt);
  EXPECT_EQ(params_deck::effective_max_pages(0), 1u);
  EXPECT_EQ(params_deck::effective_max_pages(7), 7u);
  EXPECT_EQ(params_deck::effective_max_pages(100), 60u);
}

}  // namespace
