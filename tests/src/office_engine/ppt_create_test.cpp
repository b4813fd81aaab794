// Deck creation under a QA policy writes the deck's acceptance record (its run state): when the render and
// the host check of the gate were not shielded from the run's commands, the record says why, as its last
// key. The user's settings point the render at a stand-in converter and rasteriser in a folder the
// commands could rewrite, so no office suite is needed.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "common/command_sandbox.h"
#include "deck_render/render.h"
#include "office_engine/office_job.h"
#include "office_engine/utilities.h"
#include "support/temp_home.h"

namespace {

namespace stdfs = std::filesystem;
using oxv::Json;

void pc_script(const stdfs::path& path, const std::string& body) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

TEST(PptCreate, TheRunStateSaysTheChecksWereNotShielded) {
  oxv::testing::TempHome home;
  const stdfs::path bin = home.root() / "bin";
  // "--convert-to pdf --outdir <dir> <deck>": a PDF named like the deck; "-png -r <dpi> <pdf> <prefix>": a page.
  pc_script(bin / "office", "name=$(basename \"$8\" .pptx)\nprintf '%%PDF-1.4 stand-in\\n' > \"$7/$name.pdf\"\n");
  const stdfs::path page = home.root() / "page.png";
  pc_script(bin / "stand-in-pdftoppm", "cp '" + page.string() + "' \"$5-1.png\"\n");
  ASSERT_TRUE(deck_render::write_png(page, {960, 540, std::vector<uint8_t>(960 * 540 * 4, 255)}));
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_SOFFICE", (bin / "office").string());
  env.set("OXVANTIS_PDF_RASTERIZER", (bin / "stand-in-pdftoppm").string());

  const stdfs::path deck = home.root() / "deck.pptx";
  Json outline = Json::array({{{"page_type", "cover"}, {"title", "季度回顾"}, {"subtitle", "2025"}}});
  const Json params = {{"save_path", deck.string()}, {"outline", outline}, {"qa_policy", "best_effort"}};
  auto created = office_engine::execute_office_job("ppt_create", params, office_engine::OfficeAuth{},
                                                   office_engine::TemplateTrust::session_roots(std::nullopt), nullptr,
                                                   nullptr);
  ASSERT_TRUE(created) << created.error();

  auto state = office_engine::read_deck_run_state(deck);
  ASSERT_TRUE(state && *state) << "no run state";
  const Json& run_state = **state;
  ASSERT_FALSE(run_state.empty());
  EXPECT_EQ(std::prev(run_state.end()).key(), "review_not_shielded");
  // In this process the commands have no namespace of their own: that is the first reason, whatever the
  // tools; the reason the tools give is there too.
  EXPECT_EQ(run_state["review_not_shielded"], oxv::process::command_sandbox_state().reason);
  EXPECT_EQ(deck_render::review_not_shielded_reason(), oxv::process::command_sandbox_state().reason);
  const auto converter = deck_render::resolve_converter();
  ASSERT_TRUE(converter);
  EXPECT_EQ(converter->replaceable, "OXVANTIS_SOFFICE 指向的文件可被命令改写：" + (bin / "office").string());
  // The gate ran on the stand-ins: the record is about a render that happened.
  EXPECT_EQ(run_state["artifacts"]["pptx_sha256"], run_state["artifact_revision"]);
}

}  // namespace
