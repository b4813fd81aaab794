// The set-up decisions of a run: the system prompt's sections with their pinned sizes and order, the
// model tier rules, PPT mode, MCP-setup and desktop detection, requested pages and the platform's
// desktop folder.
#include "agent/run/run_setup.h"

#include <gtest/gtest.h>

#include "common/settings.h"
#include "platform/desktop_dir.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

using agent::OfficeTier;
using agent_records::message::AgentMessage;

// Builds the prompt once with the optional sections filled and once for PPT work, then compares
// whole strings, so a change in order, separator or wording fails here.
TEST(RunSetup, SystemPromptSectionsInOrder) {
  // size() counts bytes, not characters: a Chinese character takes three bytes in UTF-8. An edit
  // that adds or drops even one character must update the pinned number too.
  EXPECT_EQ(agent::kPlanCloseOutSection.size(), 297u);
  EXPECT_TRUE(agent::kPlanCloseOutSection.starts_with("\n\n# 计划收尾\n"));
  EXPECT_EQ(agent::kReadOnlySection.size(), 444u);
  EXPECT_EQ(agent::kEngineeringSection.size(), 1199u);
  EXPECT_EQ(agent::kPptMinimalFlow.size(), 779u);
  EXPECT_EQ(agent::kPptStructuredFlow.size(), 1798u);
  EXPECT_EQ(agent::kPptAddendum.size(), 354u);

  agent::SystemPromptParts parts;
  parts.base = "BASE";
  parts.planning_allowed = true;
  parts.read_only = true;
  parts.primary_agent = true;
  parts.project_commands = "# 项目命令";
  parts.skill_catalog = "# 可用技能";
  // The stray blanks and line breaks around these two values are deliberate. The expected text
  // holds "canvas" and "refs" trimmed at both ends.
  parts.canvas_context = "  canvas \n";
  parts.references = "\nrefs\n";
  const std::string prompt = agent::assemble_system_prompt(parts);
  // The close-out section follows BASE directly because its text already starts with a blank line.
  // The other sections carry none and are joined with "\n\n". The references also get a heading of
  // their own, which the caller does not supply.
  const std::string expected = "BASE" + std::string(agent::kPlanCloseOutSection) + "\n\n" +
                               std::string(agent::kReadOnlySection) + "\n\n" + std::string(agent::kEngineeringSection) +
                               "\n\n# 项目命令\n\n# 可用技能\n\ncanvas\n\n# 当前会话参考资料\nrefs";
  EXPECT_EQ(prompt, expected);

  // PPT work of a primary agent adds the tier's flow and the addendum; others get none of it.
  parts = {};
  // The reset drops planning, read-only and the other texts, so the result below has none of those
  // sections. Only the engineering section stays, as the agent is still a primary one.
  parts.base = "B";
  parts.ppt_mode = true;
  parts.primary_agent = true;
  parts.effective_tier = OfficeTier::minimal;
  parts.office_prompt_context = "PPT 知识";
  // The flow and the addendum are joined without a separator, unlike the office context, which
  // comes after a blank line.
  EXPECT_EQ(agent::assemble_system_prompt(parts), "B\n\n" + std::string(agent::kEngineeringSection) + "\n\n" +
                                                   std::string(agent::kPptMinimalFlow) +
                                                   std::string(agent::kPptAddendum) + "\n\nPPT 知识");
  parts.effective_tier = OfficeTier::full;
  const std::string full = agent::assemble_system_prompt(parts);
  // At the full tier the rules follow a blank line, and no "{controlled_" marker may be left in
  // the prompt. The raw rules text below still holds both markers, so they are dealt with during
  // assembly.
  EXPECT_NE(full.find("\n\n# 关键约定\n"), std::string::npos);
  EXPECT_EQ(full.find("{controlled_"), std::string::npos);
  // The full rules: the office template's conventions and the delivery rules the engine enforces.
  const std::string rules = agent::full_ppt_rules_text();
  EXPECT_EQ(rules.size(), 22'513u);
  EXPECT_TRUE(rules.starts_with("# 关键约定\n"));
  EXPECT_TRUE(rules.ends_with(agent::kPptDeliveryRules));
  EXPECT_NE(rules.find("{controlled_masters}"), std::string::npos);
  EXPECT_NE(rules.find("{controlled_layouts}"), std::string::npos);
  // ppt_mode, the full tier and the office context are all still set here. Clearing primary_agent
  // alone removes them together with the engineering section and leaves the bare base.
  parts.primary_agent = false;
  EXPECT_EQ(agent::assemble_system_prompt(parts), "B");
  parts.ppt_mode = false;
}

TEST(RunSetup, TierRules) {
  // Tier names are matched by exact case: "structured" is known, while "Full" gives nullopt rather
  // than a default.
  EXPECT_EQ(agent::office_tier_from_name("structured"), OfficeTier::structured);
  EXPECT_EQ(agent::office_tier_from_name("Full"), std::nullopt);
  // The flag lifts minimal to structured and leaves it alone when false. In the two checks below,
  // a minimal tier offers tools only when its flag is set.
  EXPECT_EQ(agent::effective_office_tier(OfficeTier::minimal, true), OfficeTier::structured);
  EXPECT_EQ(agent::effective_office_tier(OfficeTier::minimal, false), OfficeTier::minimal);
  EXPECT_FALSE(agent::tools_offered(OfficeTier::minimal, false));
  EXPECT_TRUE(agent::tools_offered(OfficeTier::minimal, true));
  // Each of the three true cases has one trigger: the PPT agent's id, the selection heading in the
  // second argument, or the last flag. The converter agent overrides them all, staying out of PPT
  // mode even with "PPT" in the prompt and both flags set.
  EXPECT_TRUE(agent::ppt_mode_for("com.oxvantis.agent.ppt", "", "写首诗", "", false, false));
  EXPECT_TRUE(agent::ppt_mode_for("com.oxvantis.agent.general", "# 当前工作区选区\n", "改一下", "", false, false));
  EXPECT_TRUE(agent::ppt_mode_for("com.oxvantis.agent.general", "", "改一下", "", false, true));
  EXPECT_FALSE(agent::ppt_mode_for("com.oxvantis.agent.general", "", "改一下", "", false, false));
  EXPECT_FALSE(agent::ppt_mode_for("com.oxvantis.agent.format.converter", "", "做个 PPT", "", true, true));
}

TEST(RunSetup, McpSetupRequests) {
  // A bare continuation such as "继续。" or "OK!" takes its meaning from this history. The second
  // history also asks for an install but forbids connecting, and that refusal carries over to the
  // continuation.
  const std::vector<AgentMessage> asked = {AgentMessage::user("帮我安装 GitHub 的 MCP 服务")};
  const std::vector<AgentMessage> refused = {AgentMessage::user("帮我安装 MCP，但只保存配置，不要连接")};
  struct Case {
    std::string prompt;
    const std::vector<AgentMessage>* history;
    bool requested;
  } cases[] = {
      {"继续。", &asked, true},
      {"继续。", &refused, false},
      {"OK!", &asked, true},
      {"继续", nullptr, false},
      {"连接 filesystem MCP 服务", nullptr, true},
      {"连接 filesystem MCP 服务，只保存", nullptr, false},
      {"Please CONNECT the server", nullptr, true},
      {"好的，谢谢", &asked, false},
  };
  // Stands in for the cases with a null history. With no earlier request "继续" asks for nothing,
  // while a prompt that names the connection itself needs no history. "好的，谢谢" is not taken as a
  // continuation, even after a request.
  const std::vector<AgentMessage> none;
  for (const auto& c : cases) {
    EXPECT_EQ(agent::mcp_setup_requested(c.prompt, c.history ? *c.history : none), c.requested) << c.prompt;
  }
}

TEST(RunSetup, DesktopRequests) {
  // A negated request does not count, but a later positive one in the same prompt does:
  // "不要保存到桌面，然后把它保存到桌面" gives true. Merely mentioning files on the desktop is not a request to
  // save there.
  struct Case {
    std::string prompt;
    bool asks;
  } cases[] = {
      {"把报告保存到桌面", true},
      {"写好报告。不要保存到桌面", false},
      {"不要保存到桌面，然后把它保存到桌面", true},
      {"Please save it to my Desktop.", true},
      {"don't put it on the desktop", false},
      {"桌面上的文件帮我看看", false},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::prompt_asks_for_desktop(c.prompt), c.asks) << c.prompt;

  oxv::testing::TempHome home;
  // Three lookups for desktop_output_for: a folder that exists, a path that was never created, and
  // no path at all.
  auto folder = [&] { return std::optional<std::filesystem::path>(home.root()); };
  auto missing = [&] { return std::optional<std::filesystem::path>(home.root() / "nope"); };
  auto unknown = [] { return std::optional<std::filesystem::path>(); };
  using Out = agent::tool::DesktopOutput;
  // The prompt is decisive: without a request the outcome is NotRequested although the lookup
  // would have found a folder.
  EXPECT_TRUE(std::holds_alternative<Out::NotRequested>(agent::desktop_output_for("写报告", folder).value));
  EXPECT_EQ(std::get<Out::Folder>(agent::desktop_output_for("保存到桌面", folder).value).path, home.root());
  EXPECT_EQ(std::get<Out::Unavailable>(agent::desktop_output_for("保存到桌面", unknown).value).message,
            "系统无法解析当前用户的桌面目录；请检查系统账户目录后重试，或改为保存到工作区");
  // This message names the path that was found but is unusable, whereas the one above has no path
  // to name.
  EXPECT_EQ(std::get<Out::Unavailable>(agent::desktop_output_for("保存到桌面", missing).value).message,
            "系统解析到的桌面目录不可用：" + (home.root() / "nope").string() + "；请检查桌面目录后重试，或改为保存到工作区");
}

TEST(RunSetup, PlatformDesktopFolder) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  // Hides a value that the machine running the test may have, so that the fallback to Desktop
  // under the home folder is what gets checked.
  env.set("XDG_DESKTOP_DIR", std::nullopt);
  EXPECT_EQ(platform::user_desktop_dir(), home.home() / "Desktop");
  // Each step adds a source that outranks the one before: first the default, then this file, then
  // the variable. The reader has to skip the comment line and expand $HOME inside the quotes.
  oxv::testing::write_file(home.config_dir() / "user-dirs.dirs", "# comment\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\n");
  EXPECT_EQ(platform::user_desktop_dir(), home.home() / "桌面");
  env.set("XDG_DESKTOP_DIR", "/srv/desk");
  EXPECT_EQ(platform::user_desktop_dir(), std::filesystem::path("/srv/desk"));
  // XDG_DESKTOP_DIR is still set to /srv/desk at this point, yet without HOME there is no answer
  // at all.
  env.set("HOME", std::nullopt);
  EXPECT_EQ(platform::user_desktop_dir(), std::nullopt);
}

TEST(RunSetup, RequestedPagesFallBackToHistoryForContinuations) {
  // The page count sits in the older message, so the search must go back past "换个配色" to find the
  // 8.
  const std::vector<AgentMessage> history = {AgentMessage::user("做一份 8 页的 PPT"), AgentMessage::user("换个配色")};
  EXPECT_EQ(agent::requested_pages_for("继续", history, true).exact, 8u);
  // With the last argument false the history is not consulted and the request stays at its
  // default. In the next check the prompt's own 5 wins over the 8 in the history.
  EXPECT_EQ(agent::requested_pages_for("继续", history, false), agent::PageCountRequest{});
  EXPECT_EQ(agent::requested_pages_for("做 5 页", history, true).exact, 5u);
}

}  // namespace
