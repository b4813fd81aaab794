// The rendered-text audit right both ways in every element the host draws, against this machine's
// LibreOffice: decks in thirteen scripts, each with a title, bullets with a number and an emoji, a table
// and a chart with a title, categories, a legend and data labels, show their written words on every page;
// their twins, drawn by an office suite that shows another word, number or emoji of the deck's own in
// one element of each kind (picked with a fixed seed), fail the page of each swap with its word named.
// Every glyph is drawn, emoji in right-to-left and Indic lines included.
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "deck_render/render.h"
#include "deck_render/text_layout.h"
#include "pptx-core/deck_render/deck_render_test_support.h"
#include "pptx_gen/engine/create_deck.h"
#include "support/render_tools.h"
#include "support/script_matrix.h"
#include "support/temp_home.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "support/twin_converter.h"

namespace {

using oxv::Json;
namespace stdfs = std::filesystem;

// Whether the differences of a page name `word`: on the written side when `written`, else the rendered one.
bool smw_names(const Json& mismatches, const std::string& word, bool written) {
  for (const Json& m : mismatches)
    for (const Json& d : m["differences"])
      if (d[written ? "written" : "rendered"].get<std::string>().find(word) != std::string::npos) return true;
  return false;
}

Json smw_page(const Json& list, uint64_t page) {
  Json out = Json::array();
  if (list.is_array())
    for (const Json& f : list)
      if (f.value("page", uint64_t{0}) == page) out.push_back(f);
  return out;
}

TEST(LibreOffice, EveryElementInEveryScriptIsComparedBothWays) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  auto audit_tools = render_test::audit_tools();
  ASSERT_TRUE(audit_tools);
  oxv::testing::TempHome home;
  const stdfs::path root = home.root();
  const stdfs::path converter = root / "suite" / "twin-soffice";
  stdfs::create_directories(converter.parent_path());
  pptx_test::write_file(converter, oxv::testing::twin_converter_from_file_script());
  stdfs::permissions(converter, stdfs::perms(0755));
  // The honest decks through this machine's LibreOffice, their twins (the same bytes) through the suite
  // that draws the swaps.
  const deck_render::RenderTools tools = *audit_tools;
  deck_render::RenderTools twin_tools = *audit_tools;
  twin_tools.converters = {converter.string()};

  Json swaps_file = Json::object();
  std::map<std::string, std::vector<oxv::testing::TwinSwap>> swaps;
  uint32_t seed = 20261231;
  for (const auto& deck : oxv::testing::script_matrix_decks()) {
    const Json request = oxv::testing::script_matrix_request(deck, deck.name + ".pptx");
    for (const std::string& name : {deck.name, "twin-" + deck.name}) {
      auto made = pptx_gen::engine::create_deck(request, root / (name + ".pptx"));
      ASSERT_TRUE(made) << name << ": " << made.error();
    }
    swaps[deck.name] = oxv::testing::script_matrix_twin(root / ("twin-" + deck.name + ".pptx"), seed++);
    EXPECT_EQ(swaps[deck.name].size(), 8u) << deck.name << oxv::testing::twin_swaps_json(swaps[deck.name]).dump();
    swaps_file["twin-" + deck.name + ".pptx"] = oxv::testing::twin_swaps_json(swaps[deck.name]);
  }
  pptx_test::write_file(converter.parent_path() / "twin-swaps.json", swaps_file.dump(2));

  for (const auto& deck : oxv::testing::script_matrix_decks()) {
    SCOPED_TRACE(deck.name);
    const stdfs::path honest = root / (deck.name + ".pptx"), twin = root / ("twin-" + deck.name + ".pptx");
    auto rendered = deck_render::render_deck_to_pngs(honest, root / ("render-" + deck.name), {}, tools);
    ASSERT_TRUE(rendered) << rendered.error().message;
    const Json report = deck_render::text_layout::audit_pdf(rendered->pdf, honest, tools);
    ASSERT_EQ(report.value("status", ""), "completed") << report.dump();
    EXPECT_TRUE(report["rendered_word_mismatches"].empty()) << report["rendered_word_mismatches"].dump();
    EXPECT_EQ(report.value("word_unmatched_box_reasons", Json::object()), Json::object()) << report["word_unmatched_boxes"].dump();
    EXPECT_EQ(report.value("glyph_findings", Json::array()), Json::array());

    auto twin_rendered = deck_render::render_deck_to_pngs(twin, root / ("render-twin-" + deck.name), {}, twin_tools);
    ASSERT_TRUE(twin_rendered) << twin_rendered.error().message;
    const Json caught = deck_render::text_layout::audit_pdf(twin_rendered->pdf, twin, twin_tools);
    ASSERT_EQ(caught.value("status", ""), "completed") << caught.dump();
    for (const auto& swap : swaps[deck.name]) {
      SCOPED_TRACE(fmt::format("{} on page {}: {} -> {}", swap.kind, swap.page, swap.written, swap.shown));
      const Json found = smw_page(caught["rendered_word_mismatches"], swap.page);
      EXPECT_FALSE(found.empty()) << caught["rendered_word_mismatches"].dump() << caught["word_unmatched_boxes"].dump();
      for (const Json& f : found) EXPECT_EQ(f["reason"], "text_mismatch");
      EXPECT_TRUE(smw_names(found, swap.written, true) || smw_names(found, swap.shown, false)) << found.dump();
    }
    // Pages no swap touched stay clean.
    EXPECT_TRUE(smw_page(caught["rendered_word_mismatches"], 4).empty()) << caught["rendered_word_mismatches"].dump();
  }
}

}  // namespace
