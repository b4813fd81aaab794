// The deck editing state record: defaults and omissions when written back, reading from bytes and IPC
// values, the history and text checks, and the content rules with the in-place annotation repairs.
#include "office_store/artifact_state.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
using office_store::OfficeArtifactState;

// A state that passes the content rules, with the given annotations.
OfficeArtifactState ast_state(Json annotations = Json::array()) {
  OfficeArtifactState state;
  // The default resolved_params is null, which the outline rule refuses, so one outline entry is
  // the least that lets a state pass.
  state.resolved_params = Json{{"outline", Json::array({Json{{"title", "封面"}}})}};
  for (auto& note : annotations) state.annotations.push_back(note);
  return state;
}

// The state comes in by non-const reference because the check repairs annotations in place, and
// AnnotationEdgeCases reads those repairs after the call. ast_state leaves session_id empty, so
// the sid given here matters only where a test sets one.
std::string ast_check(OfficeArtifactState& state, std::string_view sid = "ses_a") {
  auto checked = office_store::check_artifact_state_content(state, sid);
  return checked ? "ok" : checked.error();
}

Json ast_replies(int n, const std::string& prefix) {
  Json replies = Json::array();
  // Ids run "r-0", "r-1" and so on. They must differ, or the uniqueness rule would answer in place
  // of the count limits that these lists are built to reach.
  for (int i = 0; i < n; ++i) replies.push_back(Json{{"id", fmt::format("{}-{}", prefix, i)}});
  return replies;
}

TEST(OfficeArtifactState, EmptyObjectReadsAsDefaultsAndWritesFifteenKeys) {
  auto state = OfficeArtifactState::from_bytes("{}");
  ASSERT_TRUE(state.has_value()) << state.error();
  // Both sides go through to_json_value, so a default that differs between reading and plain
  // construction shows up in the comparison.
  EXPECT_EQ(state->to_json_value(), OfficeArtifactState().to_json_value());
  EXPECT_EQ(state->schema_version, 1u);
  EXPECT_TRUE(state->resolved_params.is_null());
  const Json written = state->to_json_value();
  // Optional fields such as outline_review and visual_lock are left out while unset, so only the
  // fifteen keys below remain.
  ASSERT_EQ(written.size(), 15u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  // The comparison covers order as well as names: the writer must keep this sequence, which is not
  // alphabetical.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "state_revision", "session_id", "output_path",
                                            "artifact_revision", "resolved_params", "selected_index", "undo_stack",
                                            "redo_stack", "version_history", "annotations", "canvas_mode",
                                            "canvas_capabilities", "canvas_read_only_reason", "time"}));
  EXPECT_EQ(written["time"], (Json{{"created", 0}, {"updated", 0}}));

  // Optional null reads as absent; an unknown key is dropped; resolved_params null stays null.
  auto nulls = OfficeArtifactState::from_json_value(
      Json{{"outline_review", nullptr}, {"slides", Json::array()}, {"resolved_params", nullptr}, {"visual_lock", 3}});
  ASSERT_TRUE(nulls.has_value()) << nulls.error();
  EXPECT_FALSE(nulls->outline_review.has_value());
  EXPECT_FALSE(nulls->to_json_value().contains("slides"));
  // The value 3 comes back unchanged, so reading puts no type rule on visual_lock.
  EXPECT_EQ(nulls->to_json_value()["visual_lock"], 3);
  // Reading and content rules are separate stages: a null resolved_params reads without error and
  // is refused only here.
  EXPECT_EQ(ast_check(*nulls), "resolved_params.outline must be non-empty");

  // The expected texts are compared whole, so rewording an error breaks this table. canvas_mode
  // may be missing, as "{}" shows, but an explicit null is refused, unlike the null for the
  // optional outline_review above.
  struct Bad {
    std::string bytes;
    std::string error;
  } bad[] = {
      {"\"deck\"", "invalid type: string \"deck\", expected struct OfficeArtifactState"},
      {R"({"session_id": "a", "session_id": "b"})", "duplicate field `session_id`"},
      {R"({"state_revision": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"canvas_mode": null})", "invalid type: null, expected a string"},
  };
  for (const auto& b : bad) {
    auto read = OfficeArtifactState::from_bytes(b.bytes);
    // This has to stop the test, since calling error() on a result that holds a value is
    // undefined.
    ASSERT_FALSE(read.has_value()) << b.bytes;
    EXPECT_EQ(read.error(), b.error) << b.bytes;
  }
}

TEST(OfficeArtifactState, HistoryAndTextChecks) {
  // Thirty items is the last size allowed; the push below makes 31. The second argument only
  // supplies the name used in the error.
  std::vector<Json> stack(30, Json("x"));
  EXPECT_TRUE(office_store::check_history_stack(stack, "undo_stack").has_value());
  stack.push_back("x");
  EXPECT_EQ(office_store::check_history_stack(stack, "undo_stack").error(), "undo_stack exceeds 30 items");
  // A JSON string pretty-prints with its two quotes.
  const Json exact(std::string(262142, 'a'));
  // 262142 letters plus two quotes give 262144 bytes, exactly the limit. One letter more gives
  // 262145 and is refused.
  EXPECT_TRUE(office_store::check_history_stack({exact}, "redo_stack").has_value());
  EXPECT_EQ(office_store::check_history_stack({Json(std::string(262143, 'a'))}, "redo_stack").error(),
            "redo_stack item exceeds 262144 bytes");

  // An empty value stands for an absent field, which passes even when blank is false. With blank
  // false, text made only of spaces counts as empty. The limit counts characters and not bytes:
  // five Chinese characters take 15 bytes in UTF-8 yet fit a max of 5. Control characters include
  // tab and U+0085, which lies outside ASCII.
  struct Case {
    std::optional<Json> value;
    size_t max;
    bool blank;
    std::string result;
  } cases[] = {
      {std::nullopt, 10, false, "ok"},
      {Json(3), 10, true, "L must be a string"},
      {Json("  "), 10, false, "L must not be empty"},
      {Json(""), 10, true, "ok"},
      {Json("汉字汉字汉"), 5, true, "ok"},
      {Json("汉字汉字汉字"), 5, true, "L exceeds 5 characters"},
      {Json("a\nb"), 10, true, "L contains control characters"},
      {Json("a\u0085b"), 10, true, "L contains control characters"},
      {Json("a\tb"), 10, true, "L contains control characters"},
  };
  for (const auto& c : cases) {
    // Absence is passed as a null pointer, which keeps it apart from a value of the wrong type,
    // such as 3, that fails even where blank text is allowed.
    auto checked = office_store::check_annotation_text(c.value ? &*c.value : nullptr, "L", c.max, c.blank);
    EXPECT_EQ(checked ? "ok" : checked.error(), c.result) << (c.value ? c.value->dump() : "absent");
  }
}

TEST(OfficeArtifactState, ContentRulesInOrder) {
  // Each case starts from a new passing state and changes one field, so the error can only come
  // from that change.
  auto with = [](auto change) {
    OfficeArtifactState state = ast_state();
    change(state);
    return ast_check(state);
  };
  EXPECT_EQ(with([](auto& s) { s.schema_version = 2; }), "unsupported artifact state schema_version 2");
  // The ids are compared without trimming, so one leading space is a mismatch. A session_id that
  // is empty or only spaces skips the comparison, as the next two cases show.
  EXPECT_EQ(with([](auto& s) { s.session_id = " ses_a"; }), "artifact state session_id does not match request");
  EXPECT_EQ(with([](auto& s) { s.session_id = ""; }), "ok");
  EXPECT_EQ(with([](auto& s) { s.session_id = "   "; }), "ok");
  EXPECT_EQ(with([](auto& s) { s.resolved_params["outline"] = Json::array(); }), "resolved_params.outline must be non-empty");
  // The blob alone has as many letters as the limit has bytes, so its quotes, its key and the
  // outline push the total over.
  EXPECT_EQ(with([](auto& s) { s.resolved_params["blob"] = std::string(2097152, 'b'); }),
            "resolved_params exceeds 2097152 bytes");
  // The long text sits outside resolved_params, so the smaller limit on that field cannot answer
  // first.
  EXPECT_EQ(with([](auto& s) { s.canvas_read_only_reason = std::string(4194304, 'c'); }),
            "artifact state exceeds 4194304 bytes");
  EXPECT_EQ(with([](auto& s) { s.version_history.assign(31, Json(1)); }), "version_history exceeds 30 items");
  // Empty objects pass because missing ids are filled in from the position, which keeps all 200
  // distinct.
  EXPECT_EQ(with([](auto& s) { s.annotations.assign(200, Json::object()); }), "ok");
  EXPECT_EQ(with([](auto& s) { s.annotations.assign(201, Json::object()); }), "annotations exceeds 200 items");
}

TEST(OfficeArtifactState, AnnotationEdgeCases) {
  // The last two rows show that annotations and replies share one set of ids. Reply "r" followed
  // by a later annotation "r" is reported as an annotation clash, while reply "a" inside
  // annotation "a" gets the reply wording: the message follows the item that comes second.
  struct Case {
    Json annotations;
    std::string result;
  } cases[] = {
      {Json::array({1}), "annotation must be an object"},
      {Json::array({{{"id", "  "}}}), "annotation id must not be empty"},
      {Json::array({{{"id", "a"}, {"text", "x\ny"}}}), "annotation text contains control characters"},
      {Json::array({{{"id", "a"}, {"text", ""}}}), "ok"},
      {Json::array({{{"id", "a"}, {"status", "Resolved"}}}), "annotation status must be open or resolved"},
      {Json::array({{{"id", "a"}, {"status", "resolved"}, {"resolved_at", 1.5}}}),
       "annotation resolved_at must be an integer"},
      {Json::array({{{"id", "a"}, {"status", "resolved"}, {"resolved_at", -3}}}), "ok"},
      {Json::array({{{"id", "a"}, {"status", "resolved"}, {"resolved_by", "me"}}}),
       "annotation resolved_by must be an object"},
      {Json::array({{{"id", "a"}, {"replies", Json::object()}}}), "annotation replies must be an array"},
      {Json::array({{{"id", "a"}, {"replies", Json::array({2})}}}), "annotation reply must be an object"},
      {Json::array({{{"id", "a"}, {"replies", ast_replies(50, "r")}}}), "ok"},
      {Json::array({{{"id", "a"}, {"replies", ast_replies(51, "r")}}}), "annotation replies exceeds 50 items per thread"},
      {Json::array({{{"id", "a"}, {"replies", Json::array({{{"id", "r"}}})}}, {{"id", "r"}}}),
       "annotation ids must be unique"},
      {Json::array({{{"id", "a"}, {"replies", Json::array({{{"id", "a"}}})}}}),
       "annotation and reply ids must be unique"},
  };
  for (auto& c : cases) {
    // ast_state takes its argument by value, so the repairs touch a copy and the failure text
    // below still prints the input as written.
    OfficeArtifactState state = ast_state(c.annotations);
    EXPECT_EQ(ast_check(state), c.result) << c.annotations.dump();
  }

  Json threads = Json::array();
  // Each of the 21 threads holds 50 replies, the most one thread may have, so only the total of
  // 1050 breaks a rule. Twenty threads would stop at exactly 1000. The thread number in each
  // prefix keeps reply ids distinct across threads.
  for (int k = 0; k < 21; ++k) threads.push_back(Json{{"id", fmt::format("t{}", k)}, {"replies", ast_replies(50, fmt::format("t{}", k))}});
  OfficeArtifactState many = ast_state(threads);
  EXPECT_EQ(ast_check(many), "annotation replies exceeds 1000 total items");

  // Repairs made in place: ids inserted, status normalised, resolvedAt moved, open loses resolution.
  OfficeArtifactState repaired = ast_state(Json::array(
      {{{"id", "n1"}, {"status", "resolved"}, {"resolvedAt", 5}},
       {{"id", "n2"}, {"status", "open"}, {"resolved_at", 4}, {"resolved_by", {{"id", "u"}}}},
       {{"text", "third"}, {"status", 7}, {"replies", Json::array({{{"id", "x"}}, {{"text", "second"}}})}}}));
  // The repairs happen inside this call, so the expectations below depend on it having run and
  // passed.
  ASSERT_EQ(ast_check(repaired), "ok");
  EXPECT_EQ(repaired.annotations[0]["resolved_at"], 5);
  EXPECT_FALSE(repaired.annotations[0].contains("resolvedAt"));
  EXPECT_FALSE(repaired.annotations[1].contains("resolved_at"));
  EXPECT_FALSE(repaired.annotations[1].contains("resolved_by"));
  // The number is the one-based place in the list: index 2 gives 3. Reply ids add their own place,
  // so the second reply of this note ends in 3-2.
  EXPECT_EQ(repaired.annotations[2]["id"], "legacy-note-3");
  // A status that is not a string falls back to open, whereas an unknown string such as "Resolved"
  // is an error in the table above.
  EXPECT_EQ(repaired.annotations[2]["status"], "open");
  EXPECT_EQ(repaired.annotations[2]["replies"][1]["id"], "legacy-reply-3-2");
  // A note without replies gains an empty array.
  EXPECT_EQ(repaired.annotations[0]["replies"], Json::array());
}

TEST(OfficeArtifactState, RevisionsAndFileDigest) {
  EXPECT_TRUE(office_store::is_sha256_hex(std::string(64, 'A')));
  EXPECT_TRUE(office_store::is_sha256_hex(std::string(64, 'f')));
  EXPECT_FALSE(office_store::is_sha256_hex(std::string(63, 'a')));
  // The length is right here, so only the letter g, which is no hex digit, can cause the refusal.
  EXPECT_FALSE(office_store::is_sha256_hex(std::string(63, 'a') + "g"));
  oxv::testing::TempHome home;
  const auto file = home.root() / "deck.pptx";
  oxv::testing::write_file(file, "abc");
  // This is the well-known SHA-256 test value for "abc", so the expectation does not rest on the
  // project's own hashing.
  EXPECT_EQ(office_store::artifact_file_sha256(file).value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Only the start is compared, because the system's reason follows the colon.
  EXPECT_TRUE(office_store::artifact_file_sha256(home.root() / "none.pptx").error().starts_with(
      "artifact file is not readable " + (home.root() / "none.pptx").string() + ": "));
  const auto link = home.root() / "link.pptx";
  std::filesystem::create_symlink(file, link);
  // The target is readable, so the refusal is about the link itself: it is not followed to
  // deck.pptx.
  EXPECT_EQ(office_store::artifact_file_sha256(link).error(),
            "artifact file is not readable " + link.string() + ": Too many levels of symbolic links");
  EXPECT_EQ(office_store::artifact_snapshot_path("ses_a", "ab").filename(), "ab.pptx");
  EXPECT_EQ(office_store::artifact_snapshot_state_path("ses_a", "ab").filename(), "ab.state.json");
}

}  // namespace
