/*
 * Checks the stored JSON form of a deck projection in both directions. Reading fills absent
 * members with defaults and refuses missing required members or wrong types, while serializing
 * writes a fixed key order whatever order came in. Output is compared as compact text, so a
 * changed key order or a newly written default fails these tests.
 */
#include "pptx_gen/deck_document/projection_records.h"

#include <gtest/gtest.h>

namespace pptx_gen::deck_document {
namespace {

TEST(DeckProjectionRecords, EmptyObjectReadsBackWithDefaults) {
  auto read = read_office_deck_projection(oxv::Json::object());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->schema_version, 2u);
  EXPECT_EQ(read->deck_id, "");
  EXPECT_EQ(read->revision, 0u);
  EXPECT_EQ(read->current_slide, 0u);
  EXPECT_TRUE(read->slides.empty() && read->objects.empty() && read->annotations.empty());
  // Optional members that are absent stay empty and are left out when writing, whereas measure and
  // validation are plain JSON values that are written as null.
  EXPECT_FALSE(read->semantic_identity || read->design_plan || read->design_context || read->outline_review ||
               read->visual_lock);
  EXPECT_TRUE(read->measure.is_null() && read->validation.is_null());
  EXPECT_EQ(oxv::json::compact(serialize_office_deck_projection(*read)),
            R"({"schema_version":2,"deck_id":"","revision":0,"current_slide":0,"slides":[],"objects":[],)"
            R"("annotations":[],"measure":null,"validation":null})");
}

TEST(DeckProjectionRecords, RoundTripKeepsKeyOrderAndFillsMemberDefaults) {
  // The revision is the largest unsigned 64-bit value, which would be lost on a trip through a
  // signed integer or a double. The unknown "extra" is dropped, and the null semantic_identity
  // counts as absent, so neither is written back.
  const auto stored = oxv::Json::parse(
      R"({"extra":1,"validation":{"ok":true},"deck_id":"deck-1","revision":18446744073709551615,)"
      R"("slides":[{"page":1,"slide_index":0,"slide_id":"s1"}],)"
      R"("objects":[{"slide_id":"s1","object_id":"s1:title","editable":true}],)"
      R"("design_context":{"pages":[]},"semantic_identity":null})");
  auto read = read_office_deck_projection(stored);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->revision, 18446744073709551615ull);
  EXPECT_FALSE(read->semantic_identity);
  EXPECT_EQ(oxv::json::compact(serialize_office_deck_projection(*read)),
            R"({"schema_version":2,"deck_id":"deck-1","revision":18446744073709551615,"current_slide":0,)"
            R"("slides":[{"slide_id":"s1","slide_index":0,"page":1,"page_type":"","layout_variant":"",)"
            R"("title":"","object_ids":[]}],"objects":[{"object_id":"s1:title","slide_id":"s1","role":"",)"
            R"("kind":"","editable":true,"edit_ops":[],"source_path":""}],"design_context":{"pages":[]},)"
            R"("annotations":[],"measure":null,"validation":{"ok":true}})");
}

TEST(DeckProjectionRecords, RefusesMissingRequiredMembersAndWrongTypes) {
  // In order: a slide without slide_index, an object with nothing but its object_id, a negative
  // revision, a number as deck_id, and an object where the slide list should be an array.
  const char* cases[] = {
      R"({"slides":[{"slide_id":"s1","page":1}]})",
      R"({"objects":[{"object_id":"s1:title"}]})",
      R"({"revision":-1})",
      R"({"deck_id":5})",
      R"({"slides":{}})",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(read_office_deck_projection(oxv::Json::parse(text))) << text;
  }
  // The message names the member, so a bad record can be traced without seeing the input.
  auto missing = read_office_deck_projection(oxv::Json::parse(R"({"slides":[{"slide_id":"s1","page":1}]})"));
  EXPECT_EQ(missing.error(), "missing field `slide_index`");
}

}  // namespace
}  // namespace pptx_gen::deck_document
