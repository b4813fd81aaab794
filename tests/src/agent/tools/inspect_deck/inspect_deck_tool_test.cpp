// The deck review tool's own frame, in process: the cancellation result, the default goal, a run
// stopped before anything is rendered (nothing written), a plugin host without the deck renderer, and
// the tool's place among the built-in tools. The rendering runs are end-to-end tests of the product.
#include <gtest/gtest.h>

#include <algorithm>

#include "agent/tools/inspect_deck/inspect_deck.h"
#include "agent_records/service_registry.h"
#include "common/process.h"
#include "plugin_runtime/host_tools.h"
#include "support/review_evidence.h"

namespace {

namespace idt_fs = std::filesystem;
namespace idt_deck = agent::tools::inspect_deck;

// Keys are collected in iteration order, so comparing the whole vector pins the order of the
// fields as well as their names.
std::vector<std::string> idt_keys(const oxv::Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(InspectDeckTool, CancellationResultAndDefaultGoal) {
  const oxv::Json cancelled = idt_deck::cancelled_output("before_batch");
  EXPECT_EQ(idt_keys(cancelled),
            (std::vector<std::string>{"ok", "status", "cancelled", "reason", "tool", "stage", "report_path", "resume_from",
                                      "reviewed_pages", "unreviewed_pages", "review_coverage_known", "resume_available",
                                      "qa_accepted", "message"}));
  EXPECT_EQ(cancelled["stage"], "before_batch");
  EXPECT_EQ(cancelled["message"], "用户已停止本次运行，工具已在阶段边界终止");
  agent_records::CancelToken token;
  // One token serves both states: a live token yields nothing, and after cancel() the JSON carries
  // the stage name that the caller passed in.
  EXPECT_FALSE(idt_deck::check_cancel_at_stage(token, "before_read"));
  token.cancel();
  EXPECT_EQ((*idt_deck::check_cancel_at_stage(token, "after_render"))["stage"], "after_render");
  // Blank text counts as no goal at all, while a real goal only loses its outer spaces.
  EXPECT_EQ(idt_deck::objective_or_default("  \n"), "评估整体版面专业度与可读性");
  EXPECT_EQ(idt_deck::objective_or_default(" 看封面 "), "看封面");
}

TEST(InspectDeckTool, StopsBeforeRenderingAndNeedsTheHostsRenderer) {
  inspect_deck_testing::EvidenceScene scene(0);
  // Deleting the tree first means the exists check below can only be tripped by something the call
  // itself wrote.
  idt_fs::remove_all(scene.workspace / ".oxvantis");
  agent::tool::ToolContext context;
  context.workspace = scene.workspace;
  const idt_deck::InspectDeckTool tool;

  // Cancelled before the deck is read: the cancellation result, nothing written.
  context.cancel.cancel();
  // A stop comes back as a successful result that holds the stage, not as an error, so callers
  // have to look at the structured output.
  auto stopped = tool.execute({{"path", "deck.pptx"}}, context);
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(stopped->structured["stage"], "before_read");
  EXPECT_FALSE(idt_fs::exists(scene.workspace / ".oxvantis"));

  // A plugin host that composed no deck renderer refuses the call before rendering.
  agent::tool::ToolContext hosted;
  // A new context is needed because the first one's token is already cancelled and would end the
  // call at before_read. The registry stays empty, so a lookup of the renderer finds nothing.
  hosted.workspace = scene.workspace;
  hosted.services = std::make_shared<agent_records::ServiceRegistry>();
  auto refused = tool.execute({{"path", "deck.pptx"}}, hosted);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "service deck.renderer unavailable; the desktop host must compose the kernel");
  auto missing = tool.execute({{"path", "none.pptx"}}, hosted);
  ASSERT_FALSE(missing);
}

TEST(InspectDeckTool, TakesItsPlaceAfterTheImageTool) {
  std::vector<std::string> names;
  for (const auto& tool : plugin_runtime::host_tools::builtin_tools()) names.push_back(tool->name());
  const auto image = std::find(names.begin(), names.end(), "image_inspect");
  ASSERT_NE(image, names.end());
  // Without a successor the dereference below would read the end iterator, so the test stops here
  // instead.
  ASSERT_NE(image + 1, names.end());
  EXPECT_EQ(*(image + 1), "inspect_deck");
  const idt_deck::InspectDeckTool tool;
  EXPECT_TRUE(tool.supports_progress());
  // This counts UTF-8 bytes, not characters. The parameter tests pin the same number, so a changed
  // description has to be updated in both places.
  EXPECT_EQ(tool.description().size(), 2450u);
}

TEST(LibreOffice, InspectDeckOfADeckLibreOfficeCannotReadIsRenderFailed) {
  if (!oxv::process::find_in_path("soffice")) FAIL() << "soffice is missing: apt-get install libreoffice-impress-nogui";
  inspect_deck_testing::EvidenceScene scene(0);
  // The file opens with the zip signature but holds no archive: 4 signature bytes and 300 filler
  // bytes. It therefore exists and can be read, and the failure has to come from rendering.
  oxv::testing::write_file(scene.workspace / "broken.pptx", std::string("PK\x03\x04") + std::string(300, '\x7f'));
  agent::tool::ToolContext context;
  context.workspace = scene.workspace;
  auto result = idt_deck::InspectDeckTool().execute({{"path", "broken.pptx"}}, context);
  // A failed render is still a result with a value; the failure shows in status and reason_code,
  // and the visual check is reported as not run.
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->structured["status"], "render_failed") << result->structured;
  EXPECT_EQ(result->structured["reason_code"], "deck_render_failed");
  EXPECT_EQ(result->structured["visual_qa"]["status"], "not_run");
}

}  // namespace
