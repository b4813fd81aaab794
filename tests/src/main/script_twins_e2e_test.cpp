// Decks in several scripts through `oxvantis --headless` under the "required" policy, the scripted
// gateway program as the model and as a page reviewer that passes every page, and an office suite that
// draws twins: LibreOffice converting each deck as written, and its twin (the same deck under another
// name) with one word, number or emoji of the deck's own swapped in each kind of element (a title, a
// bullet, a table cell, the chart's title, a category, the legend, a data label, an emoji), the swaps
// read from a file beside the suite. Each honest deck is accepted; in each twin every page that shows
// another word fails with text_mismatch naming it, and the deck is not accepted. Every emoji is drawn:
// the writer gives it a run of its own in the emoji face, also in right-to-left and Indic lines, whose
// complex-script faces have none.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "deck_render/render.h"
#include "pptx_gen/engine/create_deck.h"
#include "support/render_tools.h"
#include "support/script_matrix.h"
#include "support/scripted_deck_run.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"
#include "support/twin_converter.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
using oxv::testing::deck_run_state;
using oxv::testing::make_and_review_replies;

constexpr const char* kStDecks[] = {"arabic", "persian", "hebrew", "hindi", "bengali", "tamil", "thai", "khmer", "myanmar", "amharic"};

const oxv::testing::ScriptDeck& st_deck(std::string_view name) {
  for (const auto& deck : oxv::testing::script_matrix_decks())
    if (deck.name == name) return deck;
  throw std::runtime_error("no such deck");
}

// Whether a difference of the page's mismatches names `written` on the written side or `shown` on the rendered.
bool st_names(const Json& page, const oxv::testing::TwinSwap& swap) {
  for (const Json& m : page.value("rendered_word_mismatches", Json::array()))
    for (const Json& d : m["differences"])
      if (d.value("written", "").find(swap.written) != std::string::npos ||
          d.value("rendered", "").find(swap.shown) != std::string::npos)
        return true;
  return false;
}

struct StRun {
  Json done;    // the run's end
  Json review;  // the inspect_deck result; null when the run made none
};

// One deck made and reviewed in an app run of its own (a deck held back for a font is answered more
// often than one accepted, so runs do not share a script), through the suite at `converter`.
StRun st_make_and_review(const oxv::testing::TempHome& home, const fs::path& converter, const fs::path& workspace,
                         const std::string& id, const std::string& file, const Json& request, const std::string& objective,
                         const std::string& ask) {
  oxv::testing::ScriptedDeckRun run(home, make_and_review_replies(id, file, request, objective, 4), "tok-script-twins-e2e",
                                    {"OXVANTIS_SOFFICE=" + converter.string()}, std::chrono::seconds(400));
  const std::string session = run.create_session(workspace);
  if (session.empty()) {
    ADD_FAILURE() << "no session";
    return {};
  }
  StRun out;
  out.done = run.run(session, ask);
  out.review = run.tool_results(session)["r" + id];
  return out;
}

// Needs LibreOffice, pdftoppm and PyMuPDF; the suite holds the "libreoffice" lock.
TEST(LibreOffice, EveryElementInManyScriptsIsAcceptedAndEachTwinFailsNamingItsWord) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  ASSERT_TRUE(deck_render::probe_pymupdf("/usr/bin/python3")) << "/usr/bin/python3 cannot import fitz: apt-get install python3-fitz";
  oxv::testing::TempHome home;
  const fs::path suite = home.root() / "suite", converter = suite / "twin-soffice";
  fs::create_directories(suite);
  oxv::testing::write_file(converter, oxv::testing::twin_converter_from_file_script());
  fs::permissions(converter, fs::perms(0755));
  fs::create_directories(home.root() / "ws");
  const fs::path workspace = fs::canonical(home.root() / "ws");

  // The twins are drawn from the words of the deck the program writes: the same request, written here.
  // A twin's closing page ends in a number of its own, so that the review does not take the honest
  // deck's drawing of the same bytes for it.
  auto request_of = [](const oxv::testing::ScriptDeck& deck, const std::string& file, bool twin) {
    Json request = oxv::testing::script_matrix_request(deck, file);
    if (twin) {
      request["page_ir"]["pages"][3]["elements"][0]["text"] = deck.closing + " 2";
      request["outline"][3]["title"] = deck.closing + " 2";
    }
    return request;
  };
  Json swaps_file = Json::object();
  std::map<std::string, std::vector<oxv::testing::TwinSwap>> swaps;
  uint32_t seed = 20261231;
  for (const char* name : kStDecks) {
    const std::string twin = fmt::format("twin-{}.pptx", name);
    auto made = pptx_gen::engine::create_deck(request_of(st_deck(name), twin, true), home.root() / twin);
    ASSERT_TRUE(made) << made.error();
    swaps[name] = oxv::testing::script_matrix_twin(home.root() / twin, seed++);
    ASSERT_EQ(swaps[name].size(), 8u) << oxv::testing::twin_swaps_json(swaps[name]).dump();
    swaps_file[twin] = oxv::testing::twin_swaps_json(swaps[name]);
  }
  oxv::testing::write_file(suite / "twin-swaps.json", swaps_file.dump());

  for (const char* name : kStDecks) {
    SCOPED_TRACE(name);
    const std::string file = fmt::format("{}.pptx", name), twin = fmt::format("twin-{}.pptx", name);
    {
      const auto [done, review] = st_make_and_review(home, converter, workspace, "1", file, request_of(st_deck(name), file, false),
                                                     "整稿验收", fmt::format("做一份{}销售简报", name));
      ASSERT_TRUE(review.is_object()) << done.dump().substr(0, 3000);
      ASSERT_EQ(review.value("status", ""), "inspected") << review.dump().substr(0, 3000) << done.dump().substr(0, 2000);
      for (const Json& page : review["analysis"]) {
        SCOPED_TRACE(page.value("page", 0));
        EXPECT_EQ(page["verdict"], "pass") << page.dump().substr(0, 3000);
        EXPECT_TRUE(page.value("rendered_glyph_findings", Json::array()).empty()) << page.dump().substr(0, 3000);
      }
      EXPECT_EQ(deck_run_state(workspace, name)["qa_accepted"], true) << deck_run_state(workspace, name).dump().substr(0, 2000);
      EXPECT_EQ(done["completion_state"], "complete") << done;
    }
    const auto [done, review] = st_make_and_review(home, converter, workspace, "2", twin, request_of(st_deck(name), twin, true),
                                                   "对照验收", fmt::format("再做一份{}对照版", name));
    ASSERT_TRUE(review.is_object()) << done.dump().substr(0, 3000);
    ASSERT_EQ(review.value("status", ""), "inspected") << review.dump().substr(0, 3000) << done.dump().substr(0, 2000);
    std::map<unsigned, const Json*> pages;
    for (const Json& page : review["analysis"]) pages[page.value("page", 0u)] = &page;
    for (const auto& swap : swaps[name]) {
      SCOPED_TRACE(fmt::format("{} on page {}: {} drawn as {}", swap.kind, swap.page, swap.written, swap.shown));
      ASSERT_TRUE(pages.contains(swap.page));
      const Json& page = *pages[swap.page];
      EXPECT_EQ(page["verdict"], "fail") << page.dump().substr(0, 3000);
      for (const Json& m : page.value("rendered_word_mismatches", Json::array())) EXPECT_EQ(m["reason"], "text_mismatch");
      EXPECT_TRUE(st_names(page, swap)) << page.value("rendered_word_mismatches", Json::array()).dump();
    }
    // The closing page shows its words.
    ASSERT_TRUE(pages.contains(4));
    EXPECT_EQ((*pages[4])["verdict"], "pass") << pages[4]->dump().substr(0, 2000);
    EXPECT_EQ(deck_run_state(workspace, fmt::format("twin-{}", name))["qa_accepted"], false);
    EXPECT_NE(done["completion_state"], "complete") << done;
  }
}

}  // namespace
