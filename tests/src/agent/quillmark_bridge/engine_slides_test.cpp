// The office engine's PowerPoint side, run through the host's real runner: decks built by its own
// `create` from a page spec, read back, edited surgically (every part an edit does not need stays byte
// for byte the same), audited, and opened by LibreOffice after an edit.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/process.h"
#include "common/zip.h"
#include "support/notes_pages.h"
#include "support/office_docs.h"
#include "support/quillmark_engine.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
using oxv::testing::QuillmarkEngine;
using oxv::testing::read_file;
using oxv::testing::write_file;

// A 4×2 px red PNG.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x04\x00\x00\x00\x02\x08\x02\x00"
    "\x00\x00\xf0\xca\xea\x34\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\x38\xa3\xa4\x04\x47\x0c\xc8\x1c\x00\x73"
    "\xea\x08\x81\xea\x96\x50\xfb\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    73);

// Slide 0 is clean; slide 1 holds an overflowing text box, a shape off the slide and a picture without
// alternative text. Element ids are the shape ids: the n-th element of a slide is e_(n+2).
constexpr const char* kSpec = R"({"slides": [
  {"background": "#F4F4F4", "elements": [
    {"type": "text", "title": true, "x": 64, "y": 40, "w": 1152, "h": 100, "text": "Quarterly review", "font_size": 40},
    {"type": "text", "x": 64, "y": 180, "w": 500, "h": 200, "text": "Revenue up 12%\nCosts flat", "font_size": 24, "bold": true, "color": "#203040"},
    {"type": "table", "x": 64, "y": 420, "w": 600, "h": 120, "rows": [["Region", "Sales"], ["North", "10"], ["South", "7"]], "font_size": 14},
    {"type": "image", "path": "red.png", "x": 1000, "y": 500, "w": 120, "h": 60, "alt": "Red block"}
  ]},
  {"elements": [
    {"type": "text", "title": true, "x": 64, "y": 40, "w": 1152, "h": 100, "text": "Details"},
    {"type": "text", "x": 100, "y": 200, "w": 200, "h": 30, "font_size": 18,
     "text": "A long sentence that cannot possibly fit into a box this small, however hard the renderer tries to squeeze it"},
    {"type": "shape", "x": 1400, "y": 300, "w": 100, "h": 100, "fill": "#FF0000"},
    {"type": "image", "path": "red.png", "x": 800, "y": 400, "w": 80, "h": 40}
  ]}
]})";

// Writes the picture and the spec into the engine's workspace, then has `create` build the
// two-slide deck from them. The picture goes first because the spec names it by relative path. The
// helper has to return void for ASSERT_EQ to compile, and a failed assertion leaves this helper
// only, not the test that called it.
void make_deck(QuillmarkEngine& engine, const std::string& name = "deck.pptx") {
  write_file(engine.file("red.png"), kPng);
  write_file(engine.file("spec.json"), kSpec);
  const Json created = engine.ok("create", {"--type", "pptx", "--spec", "spec.json", "--out", name, "--force"});
  ASSERT_EQ(created["slides"], 2) << created;
}

// Every part of a package by name.
std::map<std::string, std::string> parts_of(const std::filesystem::path& file) {
  // Reads the whole package into memory, so two snapshots can be compared after the file on disk
  // has been replaced. If the package does not open, a failure is recorded and the map comes back
  // empty.
  std::map<std::string, std::string> parts;
  auto reader = oxv::zip::Reader::open(file);
  // EXPECT with an explicit return stands in for ASSERT here, since gtest's fatal assertions
  // cannot be used in a function that returns a value.
  EXPECT_TRUE(reader.has_value()) << file << ": " << (reader ? "" : reader.error());
  if (!reader) return parts;
  for (const auto& entry : reader->entries()) {
    if (entry.is_dir()) continue;
    auto bytes = reader->read(entry.index);
    EXPECT_TRUE(bytes.has_value()) << entry.name;
    // An unreadable part is still entered, as an empty string, so its name counts as present and
    // the failure shows up as a content problem.
    parts[entry.name] = bytes ? *bytes : "";
  }
  return parts;
}

// Looks an element up by its id rather than its position, because the two drift apart: once e_4 is
// deleted from slide 0, e_5 sits at index 2. The result refers into `read`, so that document must
// outlive it.
const Json& element(const Json& read, int slide, const std::string& id) {
  // Static so that a miss can still return a valid reference; the value is a plain null.
  static const Json none;
  for (const auto& el : read["slides"][slide]["elements"])
    if (el["id"] == id) return el;
  ADD_FAILURE() << "no element " << id << " on slide " << slide;
  return none;
}

// Collects the distinct finding codes of one element on one slide, so a code raised twice appears
// once. An empty `el` selects the findings that belong to no element, those whose "el" is null.
std::set<std::string> codes_for(const Json& audit, int slide, const std::string& el) {
  std::set<std::string> codes;
  for (const auto& f : audit["findings"])
    if (f["slide"] == slide && (el.empty() ? f["el"].is_null() : f["el"] == el)) codes.insert(f["code"].get<std::string>());
  return codes;
}

// Builds one deck and reads it back in several forms. The reads leave the file alone, so the deck
// is not rebuilt between them. The last part builds a second deck from operations and expects the
// same kind of answer.
TEST(QuillmarkEngineSlides, CreatedDeckReadsBackElementsTextAndGeometry) {
  QuillmarkEngine engine;
  make_deck(engine);
  const Json read = engine.ok("slides", {"read", "deck.pptx"});
  EXPECT_EQ(read["units"], "px");
  EXPECT_EQ(read["slide_size"], (Json{{"w", 1280}, {"h", 720}}));
  // Fatal, because the lines below index into both slides.
  ASSERT_EQ(read["slides"].size(), 2u) << read;
  EXPECT_EQ(read["slides"][0]["layout"], "Title Only");
  EXPECT_EQ(read["slides"][0]["title"], "Quarterly review");

  const Json& title = element(read, 0, "e_2");
  EXPECT_EQ(title["kind"], "title");
  const Json& body = element(read, 0, "e_3");
  EXPECT_EQ(body["kind"], "text");
  // The newline in the spec's text splits it into two paragraphs, which read returns as separate
  // strings.
  EXPECT_EQ(body["paragraphs"], (Json::array({"Revenue up 12%", "Costs flat"})));
  // The pixel values must survive the trip through the file's own unit exactly: 64 px is stored as
  // 64 × 9525 = 609600 EMU and divides back to 64.
  EXPECT_EQ(body["x"], 64);
  EXPECT_EQ(body["y"], 180);
  EXPECT_EQ(body["w"], 500);
  EXPECT_EQ(body["h"], 200);
  const Json& table = element(read, 0, "e_4");
  EXPECT_EQ(table["kind"], "table");
  EXPECT_EQ(table["cells"], (Json::array({Json::array({"Region", "Sales"}), Json::array({"North", "10"}), Json::array({"South", "7"})})));
  const Json& picture = element(read, 0, "e_5");
  EXPECT_EQ(picture["kind"], "picture");
  EXPECT_EQ(picture["alt"], "Red block");
  // This shape starts at x 1400, beyond the 1280 px slide, and must still be listed.
  EXPECT_EQ(element(read, 1, "e_4")["kind"], "shape");

  // Other units, one slide, and the text budget.
  const Json inches = engine.ok("slides", {"read", "deck.pptx", "--slide", "0", "--units", "in"});
  ASSERT_EQ(inches["slides"].size(), 1u);
  EXPECT_EQ(inches["slides"][0]["index"], 0);
  EXPECT_EQ(element(inches, 0, "e_3")["x"], 0.67);  // 64 px at 96 dpi
  // 500 / 96 is 5.2083, so inches come back rounded to two decimals. The comparison is exact and
  // depends on that rounding.
  EXPECT_EQ(element(inches, 0, "e_3")["w"], 5.21);
  // One pixel at 96 dpi is 914400 / 96 = 9525 EMU, and 1280 × 9525 = 12192000.
  EXPECT_EQ(engine.ok("slides", {"read", "deck.pptx", "--units", "emu"})["slide_size"]["w"], 12192000);
  // The title "Quarterly review" alone takes 16 of the 20 characters, so the body text cannot fit
  // in what is left.
  const Json cut = engine.ok("slides", {"read", "deck.pptx", "--max-chars", "20"});
  EXPECT_EQ(cut["truncated"], true) << cut;
  // An uncut answer leaves the "truncated" key out instead of setting it to false, so a reader has
  // to test for its presence.
  EXPECT_FALSE(engine.ok("slides", {"read", "deck.pptx", "--full"}).contains("truncated"));
  // Slide numbers count from zero, so 2 is the first one past the end of this two-slide deck.
  EXPECT_FALSE(engine.run("slides", {"read", "deck.pptx", "--slide", "2"}).has_value());

  // --layouts lists the master and its layout with the title placeholder.
  const Json layouts = engine.ok("slides", {"read", "deck.pptx", "--layouts"});
  ASSERT_EQ(layouts["masters"].size(), 1u) << layouts;
  EXPECT_EQ(layouts["masters"][0]["layouts"][0]["name"], "Title Only");
  EXPECT_EQ(layouts["masters"][0]["layouts"][0]["placeholders"][0]["type"], "title");

  // The same deck from an operation list.
  write_file(engine.file("ops.json"), R"([{"op": "add_slide"},
    {"op": "add_text", "x": 10, "y": 20, "w": 300, "h": 40, "text": "From ops"},
    {"op": "add_table", "x": 10, "y": 100, "w": 300, "h": 60, "rows": [["a", "b"]]}])");
  // The text and table operations name no slide and land on the one just added. Ids start at e_2
  // here too, so the text is e_2 and the table e_3.
  engine.ok("create", {"--type", "pptx", "--ops", "ops.json", "--out", "ops.pptx"});
  const Json fromOps = engine.ok("slides", {"read", "ops.pptx"});
  EXPECT_EQ(element(fromOps, 0, "e_2")["paragraphs"], (Json::array({"From ops"})));
  EXPECT_EQ(element(fromOps, 0, "e_3")["cells"], (Json::array({Json::array({"a", "b"})})));
  EXPECT_EQ(element(fromOps, 0, "e_2")["y"], 20);
}

// Each edit changes what it should, and no part beyond the ones it needs.
TEST(QuillmarkEngineSlides, CreateRefusesUnknownMembersByNameAtEveryLevel) {
  // Puts one unknown member at each nesting level of both input forms and checks that the refusal
  // names the member and its place. The large spec after the loop is the counterpart: it uses the
  // known members and must build, so a check that refused too much would fail there.
  QuillmarkEngine engine;
  struct Case {
    // Selects how in.json is read: as a page spec or as a list of operations.
    const char* flag;
    const char* json;
    const char* member;  // the name the refusal must carry
    // The place of the member, with zero-based indexes: "slides[1].elements[0]" is the first
    // element of the second slide.
    const char* where;
  } cases[] = {
      {"--spec", R"({"slides": [{"elements": []}], "slide": [{}]})", "slide", "the spec"},
      {"--spec", R"({"size": {"w": 800, "h": 600, "depth": 2}, "slides": [{}]})", "depth", "size"},
      {"--spec", R"({"slides": [{"element": [{"type": "text", "x": 0, "y": 0, "w": 9, "h": 9, "text": "a"}]}]})",
       "element", "slides[0]"},
      {"--spec", R"({"slides": [{}, {"elements": [{"type": "text", "x": 0, "y": 0, "w": 9, "h": 9, "txt": "a"}]}]})",
       "txt", "slides[1].elements[0]"},
      {"--spec", R"({"slides": [{"elements": [{"type": "shape", "x": 0, "y": 0, "w": 9, "h": 9, "colour": "#FF0000"}]}]})",
       "colour", "slides[0].elements[0]"},
      {"--spec", R"({"slides": [{"elements": [{"type": "table", "x": 0, "y": 0, "w": 9, "h": 9, "rows": [["a"]], "cells": []}]}]})",
       "cells", "slides[0].elements[0]"},
      {"--ops", R"([{"op": "add_slide", "colour": "#FFFFFF"}])", "colour", "ops[0]"},
      {"--ops", R"([{"op": "add_slide"}, {"op": "add_image", "path": "red.png", "x": 0, "y": 0, "caption": "x"}])",
       "caption", "ops[1]"},
  };
  // The picture has to exist so that the add_image case can fail only for its "caption" member,
  // not for a missing file.
  write_file(engine.file("red.png"), kPng);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    write_file(engine.file("in.json"), c.json);
    // The cases share one output name, so a file written by a call that should have refused would
    // also trip the existence check of the cases after it.
    auto result = engine.run("create", {"--type", "pptx", c.flag, "in.json", "--out", "refused.pptx"});
    ASSERT_FALSE(result.has_value());
    // the runner's text carries the engine's JSON answer
    const auto brace = result.error().find('{');
    // Fatal because `substr` throws when it is given npos as its start.
    ASSERT_NE(brace, std::string::npos) << result.error();
    const Json error = Json::parse(result.error().substr(brace))["error"];
    EXPECT_EQ(error["code"], "unknown_member") << error;
    // The trailing semicolon pins down the end of the place: without it, "slides[0]" would also
    // match a message about "slides[0].elements[0]". The wording after the semicolon is left open.
    const std::string start = std::string("unknown member \"") + c.member + "\" in " + c.where + ";";
    // `rfind` with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(error["message"].get<std::string>().rfind(start, 0), 0u) << error;
    EXPECT_FALSE(std::filesystem::exists(engine.file("refused.pptx")));
  }
  // every documented member of every level still builds the deck it describes
  write_file(engine.file("full.json"), R"({"title": "T", "size": {"w": 960, "h": 540}, "slides": [
    {"background": "#FFFFFF", "elements": [
      {"type": "text", "title": true, "x": 10, "y": 10, "w": 900, "h": 80, "text": "Head", "font_size": 30, "bold": true,
       "italic": false, "color": "#000000", "fill": "#EEEEEE", "align": "center"},
      {"type": "shape", "shape": "ellipse", "x": 10, "y": 100, "w": 80, "h": 80, "fill": "#00FF00", "line": "#000000",
       "text": "S", "font_size": 12, "bold": false, "italic": true, "color": "#111111", "align": "left"},
      {"type": "image", "path": "red.png", "alt": "Red", "x": 100, "y": 100, "w": 40, "h": 20},
      {"type": "table", "x": 10, "y": 200, "w": 400, "h": 80, "rows": [["A", "B"], ["1", "2"]], "header": true,
       "font_size": 12, "bold": false, "italic": false, "color": "#222222", "align": "right"}]}]})");
  const Json created = engine.ok("create", {"--type", "pptx", "--spec", "full.json", "--out", "full.pptx"});
  // The count covers the text, shape, image and table of the single slide.
  EXPECT_EQ(created["elements"], 4) << created;
  const Json read = engine.ok("slides", {"read", "full.pptx"});
  EXPECT_EQ(read["slides"][0]["title"], "Head") << read;
  EXPECT_EQ(read["slides"][0]["elements"].size(), 4u) << read;
  write_file(engine.file("ops.json"), R"([{"op": "set_size", "w": 800, "h": 600}, {"op": "add_slide", "background": "#FFFFFF"},
    {"op": "add_text", "slide": 0, "x": 0, "y": 0, "w": 300, "h": 50, "text": "From ops", "title": true}])");
  engine.ok("create", {"--type", "pptx", "--ops", "ops.json", "--out", "ops.pptx"});
  // The title flag on add_text makes the text the slide's title, just as "title" does in a spec.
  EXPECT_EQ(engine.ok("slides", {"read", "ops.pptx"})["slides"][0]["title"], "From ops");
}

// Takes a snapshot of the base deck's parts, then runs each case on a fresh copy: apply the
// operations, compare every part the case does not list with the snapshot, and read the deck back
// to see that the edit took effect. A new case needs its operations, the parts it may alter and a
// check.
TEST(QuillmarkEngineSlides, ApplyEditsTouchOnlyThePartsTheyNeed) {
  struct Case {
    const char* name;
    const char* ops;
    std::set<std::string> changed;  // parts whose bytes may differ (new parts are allowed on top)
    // Gets the deck as read back and the raw XML of the first slide. The XML is for details such
    // as run formatting, which the set_text case looks up there.
    std::function<void(const Json& read, const std::string& slide1)> check;
  };
  // Part names count from 1 while operations count slides from 0, so "slide": 0 edits slide1.xml.
  const std::set<std::string> slide1{"ppt/slides/slide1.xml"};
  const std::vector<Case> cases{
      {"set_text keeps the first run's formatting",
       R"([{"op": "set_text", "slide": 0, "el": "e_3", "paragraphs": ["Revenue up 15%", "Costs down"]}])", slide1,
       [](const Json& read, const std::string& xml) {
         EXPECT_EQ(element(read, 0, "e_3")["paragraphs"], (Json::array({"Revenue up 15%", "Costs down"})));
         // Font sizes are stored in hundredths of a point, so the spec's 24 becomes 2400. Finding
         // size and bold together shows that the new text kept the old run's properties.
         EXPECT_NE(xml.find(R"(sz="2400" b="1")"), std::string::npos);
         EXPECT_NE(xml.find("203040"), std::string::npos);
       }},
      {"set_table_cell",
       R"([{"op": "set_table_cell", "slide": 0, "el": "e_4", "row": 2, "col": 1, "text": "42"}])", slide1,
       [](const Json& read, const std::string&) {
         // Rows and columns count from zero and the header is row 0, so row 2, column 1 is South's
         // sales figure, 7 before the edit.
         EXPECT_EQ(element(read, 0, "e_4")["cells"], (Json::array({Json::array({"Region", "Sales"}), Json::array({"North", "10"}), Json::array({"South", "42"})})));
       }},
      {"replace_text on every slide",
       R"([{"op": "replace_text", "find": "e", "replace": "E"}])", {"ppt/slides/slide1.xml", "ppt/slides/slide2.xml"},
       [](const Json& read, const std::string&) {
         // Without a "slide" field the replacement runs over both slides, and it changes each
         // match in a text, not just the first: "Quarterly review" holds three.
         EXPECT_EQ(element(read, 0, "e_2")["paragraphs"], (Json::array({"QuartErly rEviEw"})));
         EXPECT_EQ(element(read, 1, "e_2")["paragraphs"], (Json::array({"DEtails"})));
       }},
      {"replace_text on one slide",
       R"([{"op": "replace_text", "find": "review", "replace": "outlook", "slide": 0}])", slide1,
       [](const Json& read, const std::string&) {
         EXPECT_EQ(read["slides"][0]["title"], "Quarterly outlook");
       }},
      {"move_resize in px",
       R"([{"op": "move_resize", "slide": 0, "el": "e_5", "x": 900, "w": 240}])", slide1,
       [](const Json& read, const std::string&) {
         const Json& pic = element(read, 0, "e_5");
         EXPECT_EQ(pic["x"], 900);
         // The operation gives only x and w, so y has to keep its 500 from the spec.
         EXPECT_EQ(pic["y"], 500);
         EXPECT_EQ(pic["w"], 240);
       }},
      {"set_alt_text and delete_element",
       R"([{"op": "set_alt_text", "slide": 0, "el": "e_5", "text": "A red & bold block"},
           {"op": "delete_element", "slide": 0, "el": "e_4"}])", slide1,
       [](const Json& read, const std::string&) {
         // The ampersand has to be escaped in the XML and must come back as a plain character.
         EXPECT_EQ(element(read, 0, "e_5")["alt"], "A red & bold block");
         // Four elements less the deleted table. The picture is still found as e_5, so deleting an
         // element does not renumber the ones after it.
         EXPECT_EQ(read["slides"][0]["elements"].size(), 3u);
       }},
      {"set_notes creates a notes page, then rewrites it",
       R"([{"op": "set_notes", "slide": 1, "text": "first"}, {"op": "set_notes", "slide": 1, "text": "Say this\nthen that"}])",
       {"[Content_Types].xml", "ppt/presentation.xml", "ppt/_rels/presentation.xml.rels", "ppt/slides/_rels/slide2.xml.rels"},
       [](const Json& read, const std::string&) {
         // The second set_notes must replace "first" rather than add to it. This case lists
         // package-level parts because a first notes page adds parts that have to be declared and
         // linked. The slide's own XML is not in the list and must stay the same.
         EXPECT_EQ(read["slides"][1]["notes"], "Say this\nthen that");
         EXPECT_FALSE(read["slides"][0].contains("notes"));
       }},
  };
  QuillmarkEngine engine;
  make_deck(engine, "base.pptx");
  // base.pptx itself is not edited after this, so one snapshot serves all the cases.
  const auto before = parts_of(engine.file("base.pptx"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // From the second case on, deck.pptx already exists, and without the overwrite option
    // `copy_file` would throw.
    std::filesystem::copy_file(engine.file("base.pptx"), engine.file("deck.pptx"),
                               std::filesystem::copy_options::overwrite_existing);
    write_file(engine.file("ops.json"), c.ops);
    const Json applied = engine.ok("slides", {"apply", "deck.pptx", "--ops", "ops.json"});
    EXPECT_EQ(applied["failed"], 0) << applied;
    EXPECT_EQ(applied["written"], true) << applied;
    const auto after = parts_of(engine.file("deck.pptx"));
    // Walking the old parts makes a lost part fail and lets an added one pass, since additions are
    // not in `before`.
    for (const auto& [name, bytes] : before) {
      ASSERT_TRUE(after.count(name)) << name << " is gone";
      // A listed part may change but does not have to; whether the edit happened is for the case's
      // check to show.
      if (c.changed.count(name)) continue;
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole parts, some of them
      // binary, into the log.
      EXPECT_TRUE(after.at(name) == bytes) << name << " changed";
    }
    c.check(engine.ok("slides", {"read", "deck.pptx"}), after.count("ppt/slides/slide1.xml") ? after.at("ppt/slides/slide1.xml") : "");
  }
}

// `slides read` gives a slide's notes page's body placeholder as its notes: the page's header, date, footer,
// number and slide picture are not notes, and a page without a body gives none. set_notes writes into that
// same body and leaves the date where it was.
TEST(QuillmarkEngineSlides, NotesAreTheNotesBodyOnly) {
  namespace np = oxv::testing::notes_pages;
  // Each case brings the XML of a notes page and the notes expected from it, or no value when the
  // page has no body.
  const auto cases = np::cases();
  QuillmarkEngine engine;
  make_deck(engine, "base.pptx");
  write_file(engine.file("ops.json"), R"([{"op": "set_notes", "slide": 0, "text": "placeholder"}])");
  // Lets the engine make the notes page once, so that its content type and relationships are in
  // place. The loop below then only has to swap the page's XML.
  ASSERT_EQ(engine.ok("slides", {"apply", "base.pptx", "--ops", "ops.json"})["failed"], 0);
  auto parts = parts_of(engine.file("base.pptx"));
  std::string notes_part;
  // Only slide 0 was given notes, so one part matches. The prefix keeps out the relationship
  // files, which sit in a _rels folder below notesSlides.
  for (const auto& [name, bytes] : parts)
    if (name.starts_with("ppt/notesSlides/notesSlide") && name.ends_with(".xml")) notes_part = name;
  ASSERT_FALSE(notes_part.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same entry, so nothing of the previous page carries over, and
    // `deck.pptx` is packed anew from the map.
    parts[notes_part] = c.page;
    write_file(engine.file("deck.pptx"),
               oxv::testing::office_zip(std::vector<std::pair<std::string, std::string>>(parts.begin(), parts.end())));
    const Json read = engine.ok("slides", {"read", "deck.pptx"});
    if (c.notes) {
      // The default turns a missing "notes" key into an ordinary mismatch instead of an exception.
      EXPECT_EQ(read["slides"][0].value("notes", "(none)"), *c.notes) << read["slides"][0];
    } else {
      EXPECT_FALSE(read["slides"][0].contains("notes")) << read["slides"][0];
    }
    // The writing half runs only for pages that have a body to write into.
    if (!c.notes) continue;
    write_file(engine.file("ops.json"), R"([{"op": "set_notes", "slide": 0, "text": "New words\nsecond"}])");
    ASSERT_EQ(engine.ok("slides", {"apply", "deck.pptx", "--ops", "ops.json"})["failed"], 0);
    EXPECT_EQ(engine.ok("slides", {"read", "deck.pptx"})["slides"][0]["notes"], "New words\nsecond");
    const std::string written = parts_of(engine.file("deck.pptx"))[notes_part];
    // Compares presence before and after, so it holds in both directions: a date on the page must
    // survive the edit, and a page without one must not gain it.
    EXPECT_EQ(written.find("6/18/2008") != std::string::npos, c.page.find("6/18/2008") != std::string::npos);
  }
}

// Runs one list, good, bad, good, through each mode of apply and compares what reaches the file:
// nothing by default or in a dry run, operations one and three with --best-effort, only the first
// with --stop-on-error.
TEST(QuillmarkEngineSlides, ApplyModesAndRefusals) {
  QuillmarkEngine engine;
  make_deck(engine, "base.pptx");
  const std::string base = read_file(engine.file("base.pptx"));
  // Restores the deck from the bytes in memory. Each block calls it first, so the blocks do not
  // depend on their order.
  const auto reset = [&] { write_file(engine.file("deck.pptx"), base); };
  // The middle operation names an element that does not exist.
  write_file(engine.file("mixed.json"), R"([{"op": "set_text", "slide": 0, "el": "e_3", "text": "one"},
    {"op": "set_text", "slide": 0, "el": "e_99", "text": "two"},
    {"op": "set_alt_text", "slide": 0, "el": "e_5", "text": "three"}])");

  {
    SCOPED_TRACE("an unknown operation is refused by name and nothing is written");
    reset();
    write_file(engine.file("unknown.json"), R"([{"op": "set_text", "slide": 0, "el": "e_3", "text": "x"}, {"op": "explode"}])");
    // --best-effort is passed on purpose: it skips operations that fail, but an unknown name still
    // refuses the whole list, including the valid set_text before it.
    auto result = engine.run("slides", {"apply", "deck.pptx", "--ops", "unknown.json", "--best-effort"});
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("unknown_operation"), std::string::npos) << result.error();
    EXPECT_NE(result.error().find("explode"), std::string::npos) << result.error();
    EXPECT_TRUE(read_file(engine.file("deck.pptx")) == base);
  }
  {
    SCOPED_TRACE("by default one failure fails the call and nothing is written");
    reset();
    auto result = engine.run("slides", {"apply", "deck.pptx", "--ops", "mixed.json"});
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("e_99"), std::string::npos) << result.error();
    EXPECT_TRUE(read_file(engine.file("deck.pptx")) == base);
  }
  {
    SCOPED_TRACE("a dry run reports and leaves the file byte-identical");
    reset();
    // The dry run goes on past the failure, so its counts match --best-effort: two applied, one
    // failed. The call itself succeeds although an operation did not.
    const Json dry = engine.ok("slides", {"apply", "deck.pptx", "--ops", "mixed.json", "--dry-run"});
    EXPECT_EQ(dry["written"], false);
    EXPECT_EQ(dry["applied"], 2) << dry;
    EXPECT_EQ(dry["failed"], 1);
    EXPECT_TRUE(read_file(engine.file("deck.pptx")) == base);
  }
  {
    SCOPED_TRACE("--best-effort skips the failure and writes the rest");
    reset();
    const Json done = engine.ok("slides", {"apply", "deck.pptx", "--ops", "mixed.json", "--best-effort"});
    EXPECT_EQ(done["applied"], 2) << done;
    const Json read = engine.ok("slides", {"read", "deck.pptx"});
    EXPECT_EQ(element(read, 0, "e_3")["paragraphs"], (Json::array({"one"})));
    EXPECT_EQ(element(read, 0, "e_5")["alt"], "three");
  }
  {
    SCOPED_TRACE("--stop-on-error writes what came before the failure");
    reset();
    const Json done = engine.ok("slides", {"apply", "deck.pptx", "--ops", "mixed.json", "--stop-on-error"});
    // The third operation is valid but comes after the failure, so it is not reached and the
    // picture keeps its original alternative text.
    EXPECT_EQ(done["applied"], 1) << done;
    const Json read = engine.ok("slides", {"read", "deck.pptx"});
    EXPECT_EQ(element(read, 0, "e_3")["paragraphs"], (Json::array({"one"})));
    EXPECT_EQ(element(read, 0, "e_5")["alt"], "Red block");
  }
  {
    SCOPED_TRACE("--out writes a new file, refuses an existing one without --force and a path outside");
    reset();
    write_file(engine.file("good.json"), R"([{"op": "set_text", "slide": 1, "el": "e_2", "text": "New"}])");
    engine.ok("slides", {"apply", "deck.pptx", "--ops", "good.json", "--out", "copy.pptx"});
    // With --out the edit goes to the copy, and the input has to stay byte for byte as it was.
    EXPECT_TRUE(read_file(engine.file("deck.pptx")) == base);
    EXPECT_EQ(engine.ok("slides", {"read", "copy.pptx"})["slides"][1]["title"], "New");
    // The same command as before now fails because copy.pptx exists and --force is not given.
    EXPECT_FALSE(engine.run("slides", {"apply", "deck.pptx", "--ops", "good.json", "--out", "copy.pptx"}).has_value());
    // Directly under the home root, which is not a place the engine may write to.
    const auto outside = engine.home.root() / "outside.pptx";
    auto refused = engine.run("slides", {"apply", "deck.pptx", "--ops", "good.json", "--out", outside.string()});
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("path_not_allowed"), std::string::npos) << refused.error();
    EXPECT_FALSE(std::filesystem::exists(outside));
  }
}

TEST(QuillmarkEngineSlides, AuditFindsOverflowOffSlideAndMissingAltText) {
  QuillmarkEngine engine;
  make_deck(engine);
  const Json audit = engine.ok("slides", {"audit", "deck.pptx"});
  // 18 pt is 24 px, so a box 30 px high has room for one line, and at 200 px wide the sentence
  // needs several.
  EXPECT_TRUE(codes_for(audit, 1, "e_3").count("text_overflow")) << audit;
  // The shape's left edge, 1400, is already past the slide's width of 1280.
  EXPECT_TRUE(codes_for(audit, 1, "e_4").count("off_slide")) << audit;
  EXPECT_TRUE(codes_for(audit, 1, "e_5").count("missing_alt_text")) << audit;
  // The clean slide raises nothing.
  for (const auto& f : audit["findings"]) EXPECT_NE(f["slide"], 0) << f;

  // Fixing the findings clears them.
  write_file(engine.file("fix.json"), R"([{"op": "set_alt_text", "slide": 1, "el": "e_5", "text": "Marker"},
    {"op": "move_resize", "slide": 1, "el": "e_4", "x": 1100},
    {"op": "move_resize", "slide": 1, "el": "e_3", "w": 900, "h": 120}])");
  // The moved shape now spans x 1100 to 1200, inside the slide. The text box grows to 900 × 120
  // and ends at x 1000 and y 320, clear of both the shape and the picture.
  engine.ok("slides", {"apply", "deck.pptx", "--ops", "fix.json"});
  const Json fixed = engine.ok("slides", {"audit", "deck.pptx", "--slide", "1"});
  // An empty list also means that the edits brought no new finding to this slide.
  EXPECT_EQ(fixed["findings"].size(), 0u) << fixed;
}

// Every operation the guide documents is one that apply accepts, with its fields and an example.
TEST(QuillmarkEngineSlides, GuideCoversEveryOperation) {
  // Takes the operation names from the guide's own index and feeds each one back to apply, so the
  // guide and the engine are checked against each other rather than against a list kept here.
  QuillmarkEngine engine;
  make_deck(engine);
  const Json index = engine.ok("guide", {"slides", "--index"});
  std::vector<std::string> ops;
  for (const auto& topic : index["topics"])
    for (const auto& op : topic["ops"]) ops.push_back(op.get<std::string>());
  // The same seven operations the apply test above uses. Adding one to the guide means raising
  // this number.
  EXPECT_EQ(ops.size(), 7u) << index;
  for (const auto& op : ops) {
    SCOPED_TRACE(op);
    const Json entry = engine.ok("guide", {"slides", op});
    EXPECT_FALSE(entry["fields"].empty()) << entry;
    EXPECT_EQ(entry["example"]["op"], op) << entry;
    // The op is known to apply: without fields it fails as an invalid operation, not an unknown one.
    write_file(engine.file("op.json"), oxv::json::compact(Json::array({Json{{"op", op}}})));
    // A dry run reports the failure in "results" instead of failing the call, and it leaves the
    // deck as it is for the next operation.
    const Json dry = engine.ok("slides", {"apply", "deck.pptx", "--ops", "op.json", "--dry-run"});
    EXPECT_EQ(dry["results"][0]["code"], "invalid_operation") << dry;
  }
}

TEST(LibreOffice, EngineEditedDeckOpensInLibreOffice) {
  // A missing LibreOffice fails the test instead of skipping it, so the check cannot drop out
  // unnoticed.
  if (!oxv::process::find_in_path("soffice")) FAIL() << "soffice is missing: apt-get install libreoffice-impress-nogui";
  QuillmarkEngine engine;
  make_deck(engine);
  write_file(engine.file("ops.json"), R"([{"op": "set_text", "slide": 0, "el": "e_3", "text": "Margin widened to 31 percent"},
    {"op": "set_table_cell", "slide": 0, "el": "e_4", "row": 1, "col": 0, "text": "Northwest"},
    {"op": "set_notes", "slide": 0, "text": "Pause here"}])");
  engine.ok("slides", {"apply", "deck.pptx", "--ops", "ops.json"});
  // A profile of its own keeps the run apart from the user's settings and from a LibreOffice that
  // is already open on the default profile.
  const auto profile = engine.home.root() / "lo-profile";
  oxv::process::RunOptions options;
  options.timeout = std::chrono::seconds(120);
  // LibreOffice names its output after the input, so deck.pptx becomes deck.pdf in the workspace,
  // where it is read below.
  auto run = oxv::process::run({"soffice", "-env:UserInstallation=file://" + profile.string(), "--headless",
                                "--convert-to", "pdf", "--outdir", engine.workspace.string(),
                                engine.file("deck.pptx").string()},
                               options);
  // There are two ways to fail: the process gave no result, and the error says why, or it ended
  // unsuccessfully, and its error output is shown.
  ASSERT_TRUE(run.has_value() && run->success()) << (run ? run->err : run.error());
  const std::string text = oxv::testing::pdf_text(engine.file("deck.pdf"));
  EXPECT_NE(text.find("Margin widened to 31 percent"), std::string::npos) << text;
  EXPECT_NE(text.find("Northwest"), std::string::npos) << text;
  // The old text must be gone, which shows that the edit replaced the paragraph and did not add to
  // it.
  EXPECT_EQ(text.find("Revenue up 12%"), std::string::npos) << text;
}

}  // namespace
