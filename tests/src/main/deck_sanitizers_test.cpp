// The deck normalisers and sanitizers over their edge lists: visual lock and outline review, source
// citations and the public-address check, chart and image views, the slide object lookup and the
// annotation normaliser. Caps count characters, so CJK texts are cut by characters, never by bytes.
#include <gtest/gtest.h>

#include "main/deck_sanitizers.h"

namespace {

using oxv::Json;
using main_app::asset_spec_view;
using main_app::chart_spec_view;
using main_app::deck_control_field;
using main_app::public_source_url;
using main_app::source_refs_view;

// Each repeat is one character but three bytes in UTF-8, so a cap applied to bytes gives a visibly
// different length: cjk(70) is 210 bytes, and a cap of 64 characters must leave 192 of them.
std::string cjk(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "字";
  return out;
}

// A lock counts when "locked" is the boolean true; the text "true" or a bare string gives no
// result at all. Inside an accepted lock each bad part drops out alone. In the full palette case "
// #00ff00 " is trimmed, "#ABCDEF12" is cut to its first seven characters, and the colour without a
// hash, the one with a G and the number vanish. A palette or style left with nothing is omitted
// rather than written as an empty object, as the last case shows.
TEST(DeckControlField, VisualLock) {
  struct Case {
    Json document;
    std::optional<Json> expected;
  } cases[] = {
      {{{"visual_lock", {{"locked", false}}}}, std::nullopt},
      {{{"visual_lock", {{"locked", "true"}}}}, std::nullopt},
      {{{"visual_lock", "locked"}}, std::nullopt},
      // A top-level value that is not an object is not looked for under resolved_params.
      {{{"visual_lock", nullptr}, {"resolved_params", {{"visual_lock", {{"locked", true}}}}}}, std::nullopt},
      {{{"resolved_params", {{"visual_lock", {{"locked", true}, {"system", " launch-stage "}}}}}},
       Json{{"locked", true}, {"system", "launch-stage"}}},
      {{{"visual_lock", {{"locked", true},
                         {"source", cjk(70)},
                         {"lockedAt", 17},
                         {"palette", {{"negative", "#ABCDEF12"}, {"primary", " #00ff00 "}, {"text", "00ff00"},
                                      {"secondary", "#12345G"}, {"positive", 5}}},
                         {"selected_visual_style", {{"confidence", 0.9}, {"reason", " r "}, {"id", "s1"}}}}}},
       Json{{"locked", true},
            {"source", cjk(64)},
            {"locked_at", 17},
            {"palette", {{"primary", "#00ff00"}, {"negative", "#ABCDEF"}}},
            {"selected_visual_style", {{"id", "s1"}, {"reason", "r"}}}}},
      {{{"visual_lock", {{"locked", true}, {"locked_at", -3}, {"palette", {{"primary", "#zz"}}},
                         {"selected_visual_style", {{"confidence", 1}}}}}},
       Json{{"locked", true}}},
  };
  // Comparing the compact texts also pins the key order, since these objects keep the order of
  // insertion: the input palette lists negative before primary, and the result must list primary
  // first.
  for (const auto& c : cases) {
    auto got = deck_control_field(c.document, "visual_lock");
    // This has to be an assertion that ends the test: past it, a present result guarantees a
    // present expectation, so both can be dereferenced.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.document;
    if (got) {
      EXPECT_EQ(oxv::json::compact(*got), oxv::json::compact(*c.expected)) << c.document;
    }
  }
  // The value would pass as a visual lock, but the field name selects the normaliser, and an
  // unknown name yields nothing.
  EXPECT_FALSE(deck_control_field(Json{{"other", {{"locked", true}}}}, "other"));
}

// Unlike the visual lock, an empty review still gives a result, filled with the defaults draft and
// unlocked. Status is trimmed but matched with its case, so "Applied" falls back to draft. The
// index is accepted at 999 and dropped at 1000. When both spellings are present the camel-case one
// decides: currentIndex 1000 is out of range, and current_index 3 is not used in its place.
TEST(DeckControlField, OutlineReview) {
  struct Case {
    Json review;
    std::string expected;
  } cases[] = {
      {Json::object(), R"({"status":"draft","locked":false})"},
      {{{"status", " applied "}, {"locked", true}, {"updatedAt", 9}, {"currentIndex", 999}},
       R"({"status":"applied","locked":true,"updated_at":9,"current_index":999})"},
      {{{"status", "Applied"}, {"locked", "yes"}, {"currentIndex", 1000}, {"current_index", 3}},
       R"({"status":"draft","locked":false})"},
      {{{"status", "done"}, {"updated_at", 4}, {"current_index", 2}},
       R"({"status":"draft","locked":false,"updated_at":4,"current_index":2})"},
  };
  for (const auto& c : cases) {
    auto got = deck_control_field(Json{{"outline_review", c.review}}, "outline_review");
    ASSERT_TRUE(got) << c.review;
    EXPECT_EQ(oxv::json::compact(*got), c.expected) << c.review;
  }
}

TEST(PublicSourceUrl, RefusesLocalAndPrivateAddresses) {
  struct Case {
    Json input;
    std::optional<std::string> expected;
  } cases[] = {
      {"ftp://example.com/a", std::nullopt},
      {"https://user@example.com/", std::nullopt},
      {"https://user:pw@example.com/", std::nullopt},
      {"https://:pw@example.com/", std::nullopt},
      {"http://localhost:8080/x", std::nullopt},
      {"http://api.localhost/", std::nullopt},
      {"http://printer.local/", std::nullopt},
      {"http://svc.internal/x", std::nullopt},
      {"http://10.1.2.3/", std::nullopt},
      {"http://127.0.0.1/", std::nullopt},
      {"http://172.16.0.1/", std::nullopt},
      {"http://172.20.0.1/", std::nullopt},
      {"http://172.31.255.255/", std::nullopt},
      {"http://192.168.1.1/", std::nullopt},
      {"http://169.254.0.1/", std::nullopt},
      {"http://0.0.0.0/", std::nullopt},
      {"http://255.255.255.255/", std::nullopt},
      {"http://[::1]/", std::nullopt},
      {"http://[::]/", std::nullopt},
      {"http://[fe80::1]/", std::nullopt},
      {"http://0x7f.1/", std::nullopt},  // 127.0.0.1 in shorthand
      {"not a url", std::nullopt},
      {"   ", std::nullopt},
      {42, std::nullopt},
      {"http://172.32.0.1/", "http://172.32.0.1/"},
      {"  HTTPS://Example.COM  ", "https://example.com/"},
      {"https://example.com:443/a/../b?q=1", "https://example.com/b?q=1"},
      // Vetting a shown citation only: shared and unique-local addresses pass.
      {"http://100.64.0.1/", "http://100.64.0.1/"},
      {"http://[fc00::1]/", "http://[fc00::1]/"},
  };
  for (const auto& c : cases) EXPECT_EQ(public_source_url(&c.input), c.expected) << c.input;
  // The argument is a pointer, and null is answered like an unusable value.
  EXPECT_FALSE(public_source_url(nullptr));
  // The prefix is 20 characters, so 1980 letters remain under a cap of 2000. An overlong address
  // is cut, not refused.
  const Json long_url = "https://example.com/" + std::string(2000, 'a');
  EXPECT_EQ(public_source_url(&long_url), "https://example.com/" + std::string(1980, 'a'));
}

TEST(SourceRefsView, CitationsFromTheFirstSix) {
  // Eight valid addresses show the cap on its own: indexes 0 to 5 survive, and each plain string
  // becomes an object with a "url" key.
  Json eight = Json::array();
  for (int i = 0; i < 8; ++i) eight.push_back("https://e.com/" + std::to_string(i));
  auto six = source_refs_view(&eight);
  ASSERT_TRUE(six);
  ASSERT_EQ(six->size(), 6u);
  EXPECT_EQ((*six)[5], (Json{{"url", "https://e.com/5"}}));

  // When no entry survives, the result is absent rather than an empty list, so callers can leave
  // the field out.
  const Json local = Json::array({"http://localhost/", Json{{"url", "http://192.168.0.2/"}}, 5, nullptr});
  EXPECT_FALSE(source_refs_view(&local));
  // A valid address that is not wrapped in a list is refused too.
  const Json not_list = "https://e.com/";
  EXPECT_FALSE(source_refs_view(&not_list));

  // The cap of six counts entries looked at, not entries kept: three of the first six drop out,
  // yet the seventh is still not reached. The first entry shows that a "url" which is present but
  // refused is not replaced by its good "source_url"; the second has no "url", so its "source_url"
  // is taken and written out as "url".
  const Json objects = Json::array({
      Json{{"url", "ftp://bad"}, {"source_url", "https://good.com/"}},
      Json{{"source_url", "https://good.com/x"}, {"title", " T "}, {"locator", cjk(300)}, {"source_page", 3}},
      Json{{"title", "no url"}},
      "http://10.0.0.1/", "https://e.com/a", "https://e.com/b", "https://e.com/never-looked-at"});
  auto kept = source_refs_view(&objects);
  ASSERT_TRUE(kept);
  EXPECT_EQ(oxv::json::compact(*kept),
            oxv::json::compact(Json::array({Json{{"url", "https://good.com/x"}, {"title", "T"}, {"locator", cjk(240)}},
                                            Json{{"url", "https://e.com/a"}}, Json{{"url", "https://e.com/b"}}})));
}

TEST(ChartSpecView, KeepsKnownKeysWithinTheirCaps) {
  const Json text = "chart";
  EXPECT_FALSE(chart_spec_view(&text));
  // An unknown key and a type that is blank after trimming leave nothing to show, so there is no
  // view.
  const Json unknown = {{"colour", "red"}, {"type", "  "}};
  EXPECT_FALSE(chart_spec_view(&unknown));

  // With the 24 added below this makes 30 entries. The first 24 are these six plus c0 to c17; the
  // blank, the null and the object are skipped, and numbers become text. Three survivors come
  // before c0, which puts c17 at index 20.
  Json categories = Json::array({1, 2.5, "  ", nullptr, Json::object(), cjk(130)});
  for (int i = 0; i < 24; ++i) categories.push_back("c" + std::to_string(i));
  // These two come first on purpose: they use up two of the eight places, so s0 to s5 are the
  // series that remain out of ten.
  Json series = Json::array({Json{{"values", Json::array({"a", "b"})}}, "not an object"});
  for (int i = 0; i < 10; ++i) {
    Json values = Json::array();
    for (int v = 0; v < 30; ++v) values.push_back(v);
    values.push_back("skip");
    series.push_back(Json{{"name", "s" + std::to_string(i)}, {"values", values}, {"colour", "x"}});
  }
  const Json chart = {{"type", " column "}, {"title", cjk(200)}, {"unit", "%"}, {"categories", categories},
                      {"series", series}, {"source_refs", Json::array({"https://e.com/src"})}, {"extra", 1}};
  auto view = chart_spec_view(&chart);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["type"], "column");
  EXPECT_EQ((*view)["title"], cjk(160));
  // 24 entries looked at: three skipped, so 21 survive; the rest are never looked at.
  ASSERT_EQ((*view)["categories"].size(), 21u);
  EXPECT_EQ((*view)["categories"][0], "1");
  EXPECT_EQ((*view)["categories"][1], "2.5");
  EXPECT_EQ((*view)["categories"][2], cjk(120));
  EXPECT_EQ((*view)["categories"][20], "c17");
  // Eight entries looked at: the nameless text-only series and the text entry drop out.
  ASSERT_EQ((*view)["series"].size(), 6u);
  EXPECT_EQ((*view)["series"][0]["name"], "s0");
  EXPECT_EQ((*view)["series"][0]["values"].size(), 24u);
  EXPECT_FALSE((*view)["series"][0].contains("colour"));
  // Citations inside a chart take the same shape as those from source_refs_view.
  EXPECT_EQ((*view)["source_refs"], Json::array({Json{{"url", "https://e.com/src"}}}));
  EXPECT_FALSE(view->contains("extra"));
}

// Focal point values must be numbers, so the text "0.5" is dropped while x and bottom stay. The
// local "path" must not reach the view.
TEST(AssetSpecView, TextsFocalPointAndAddresses) {
  const Json visual = {{"caption", cjk(300)},
                       {"source", " generated "},
                       {"focal_point", {{"x", 0.4}, {"y", "0.5"}, {"bottom", 1}}},
                       {"source_url", "https://img.example.com/a.png"},
                       {"path", "/home/u/secret.png"}};
  auto view = asset_spec_view(&visual);
  ASSERT_TRUE(view);
  EXPECT_EQ(oxv::json::compact(*view),
            oxv::json::compact(Json{{"source", "generated"},
                                    {"caption", cjk(240)},
                                    {"focal_point", {{"x", 0.4}, {"bottom", 1}}},
                                    {"source_url", "https://img.example.com/a.png"}}));
  // The refused address and the text coordinate each drop out, and with both gone the whole view
  // is absent.
  const Json local = {{"source_url", "http://localhost/a.png"}, {"focal_point", {{"y", "1"}}}};
  EXPECT_FALSE(asset_spec_view(&local));
}

// The slide argument counts from zero, while "page" counts from one. Objects of a deck document
// are tied to their slide through slide_id; those of a manifest sit inside the slide entry itself.
TEST(SlideObjectManifest, DeckDocumentThenManifest) {
  Json objects = Json::array();
  for (int i = 0; i < 40; ++i) objects.push_back(Json{{"object_id", "o" + std::to_string(i)}, {"slide_id", "s3"}});
  objects.push_back(Json{{"object_id", "other"}, {"slide_id", "s1"}});
  const Json with_document = {
      {"deck_document", {{"slides", Json::array({Json{{"slide_id", "s1"}, {"slide_index", 0}},
                                                 Json{{"slide_id", "s3"}, {"page", 3}}})},
                         {"objects", objects}}}};
  // Found by "page" 3 at index 2; capped at 32.
  auto found = main_app::slide_object_manifest(with_document, 2);
  ASSERT_EQ(found.size(), 32u);
  EXPECT_EQ((*found[31])["object_id"], "o31");
  // Slide 0 is matched by its slide_index, and its id s1 selects the single object added last.
  EXPECT_EQ(main_app::slide_object_manifest(with_document, 0).size(), 1u);

  Json many = Json::array();
  for (int i = 0; i < 40; ++i) many.push_back(Json{{"object_id", "m" + std::to_string(i)}});
  const Json manifest_only = {
      {"resolved_params", {{"slide_object_manifest", {{"slides", Json::array({Json{{"page", 1}, {"objects", many}}})}}}}}};
  // The cap of 32 applies to deck document objects; a manifest's 40 all come back.
  EXPECT_EQ(main_app::slide_object_manifest(manifest_only, 0).size(), 40u);
  EXPECT_TRUE(main_app::slide_object_manifest(manifest_only, 1).empty());
  // A deck document slide without a slide_id falls back to the manifest.
  Json no_id = manifest_only;
  no_id["deck_document"] = {{"slides", Json::array({Json{{"slide_index", 0}}})}, {"objects", objects}};
  EXPECT_EQ(main_app::slide_object_manifest(no_id, 0).size(), 40u);
  // "object_manifest" of the document wins over the resolved params.
  Json top = manifest_only;
  // The bare number still counts as an entry, so the manifest's objects are not filtered by type
  // here.
  top["object_manifest"] = {{"slides", Json::array({Json{{"slide_index", 0}, {"objects", Json::array({1})}}})}};
  EXPECT_EQ(main_app::slide_object_manifest(top, 0).size(), 1u);
}

// An annotation survives if it is an object, is not resolved in any letter case, has text after
// trimming, and names either no object or one listed for the slide. Of the six below, the first
// and the last pass.
TEST(NormalizeDeckAnnotations, OpenAnnotationsOfTheSlide) {
  const Json view = {{"object_manifest",
                      {{"slides", Json::array({Json{{"slide_index", 0}, {"objects", Json::array({Json{{"object_id", "title-1"}}})}}})}}}};
  Json replies = Json::array();
  for (int i = 0; i < 8; ++i) replies.push_back(Json{{"text", "r" + std::to_string(i)}, {"reply_id", "id" + std::to_string(i)}});
  // Entry 7 is replaced whole, so it has no reply_id afterwards. The window covers entries 2 to 7,
  // and the blank entry 3 takes a place without being refilled by entry 1.
  replies[7] = Json{{"text", std::string(700, 'x')}, {"author", " A "}};
  replies[3] = Json{{"text", "  "}};
  const Json annotations = Json::array({
      Json{{"text", " keep "}, {"object_id", " title-1 "}, {"annotation_id", "a1"}, {"author", cjk(90)},
           {"replies", replies}},
      Json{{"text", "resolved"}, {"status", "Resolved"}},
      Json{{"text", "unknown object"}, {"object_id", "body-9"}},
      Json{{"text", "   "}},
      "not an object",
      Json{{"text", cjk(1200)}, {"author_id", 7}, {"status", "open"}},
  });
  auto kept = main_app::normalize_deck_annotations(annotations, 8, view, 0);
  ASSERT_EQ(kept.size(), 2u);
  // The id is matched after trimming; with its spaces kept it would not equal the manifest's
  // "title-1" and the annotation would be lost.
  EXPECT_EQ(oxv::json::compact(kept[0]["object_id"]), R"("title-1")");
  EXPECT_EQ(kept[0]["text"], "keep");
  EXPECT_EQ(kept[0]["author"], cjk(80));
  // The last six replies, the blank one dropped, oldest first.
  ASSERT_EQ(kept[0]["replies"].size(), 5u);
  EXPECT_EQ(kept[0]["replies"][0], (Json{{"text", "r2"}, {"reply_id", "id2"}}));
  EXPECT_EQ(kept[0]["replies"][4], (Json{{"text", std::string(600, 'x')}, {"author", "A"}}));
  // An annotation without an object gets an empty object_id, and neither the numeric author_id nor
  // the open status is carried over.
  EXPECT_EQ(oxv::json::compact(kept[1]), oxv::json::compact(Json{{"object_id", ""}, {"text", cjk(1000)}}));

  // Ten annotations, the first eight resolved: entries nine and ten are never looked at.
  Json ten = Json::array();
  for (int i = 0; i < 8; ++i) ten.push_back(Json{{"text", "t"}, {"status", "resolved"}});
  ten.push_back(Json{{"text", "nine"}});
  ten.push_back(Json{{"text", "ten"}});
  EXPECT_TRUE(main_app::normalize_deck_annotations(ten, 8, view, 0).empty());
  // Raising the limit to ten brings the last two into the window, which shows that resolved
  // entries use up places.
  EXPECT_EQ(main_app::normalize_deck_annotations(ten, 10, view, 0).size(), 2u);
}

}  // namespace
