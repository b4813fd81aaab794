/*
 * Turns the facts of a run into its set-up decisions and its system prompt, mostly by plain
 * substring search over ASCII-lowered text in fixed phrase tables. The functions keep no state and
 * do not call one another in a chain: the caller takes tier, PPT mode, skill catalog and the like
 * from them and passes the results back in SystemPromptParts. assemble_system_prompt then appends
 * the fixed texts and the supplied parts in one set order. Where the current prompt may lean on
 * earlier turns, the history is walked from its newest message back and the first user message
 * that settles the question wins.
 */
#include "agent/run/run_setup.h"

#include <algorithm>
#include <array>

#include "agent/prompt_texts.h"
#include "agent/skill_seed.h"
#include "agent/skills.h"
#include "common/text.h"
#include "module_market/agent_catalog.h"
#include "office_engine/ppt_design_planner.h"
#include "office_engine/ppt_knowledge.h"
#include "platform/desktop_dir.h"
#include "pptx_gen/layout_contract.h"

namespace agent {

// 297 bytes.
extern const std::string_view kPlanCloseOutSection =
    "\n"
    "\n"
    "# 计划收尾\n"
    "在给出最终回复前，必须再次调用 plan 传入完整计划，将已完成步骤标为 done、明确放"
    "弃的步骤标为 skipped、因外部条件无法继续的步骤标为 blocked；不得在仍有 p"
    "ending、running 或 blocked 步骤时声称任务已全部完成。";

// 444 bytes.
extern const std::string_view kReadOnlySection =
    "# 当前权限边界：只读（物理只读保护已开启）\n"
    "- 写文件、命令执行与子代理委派工具已从物理工具面移除；严禁伪造已修改代码或已跑过测试命令"
    "。\n"
    "- 仅使用只读搜索/读取工具核实模块边界、数据结构与调用链，输出结构化方案、问题诊断或代码"
    "审计结论；如需修改文件或执行命令，请提示用户在输入区把权限切到「工作区自动」。";

// 1199 bytes.
extern const std::string_view kEngineeringSection =
    "# 自适应工程执行准则（单对话全流程自主调度）\n"
    "- 问答、写作、资料整理等非代码任务不套用以下流程。\n"
    "- 根据用户当轮自然语言自主判断当前任务重心（规划、实现、排查缺陷、补测或代码评审），无需"
    "询问或等待用户切换阶段。\n"
    "- 方案探讨：当用户要求先给方案或需求存在重大歧义时，先用只读工具摸清模块边界与现有测试命"
    "令，需要时调用 `ask_user_question` 澄清，给出精确到文件/函数的可执行"
    "方案。\n"
    "- 编码实现：先读取目标文件与相邻调用方，再做最小、内聚的增量修改，严禁无关格式化或顺手重"
    "构未授权模块；改完主动运行最窄范围的相关编译/单测命令验证。\n"
    "- 缺陷调试：先复现问题或收集精确日志/堆栈/失败断言，提出可证伪的根因假设逐一收窄，禁止"
    "盲猜式涂改；定位根因后再修复并跑回归测试确认。\n"
    "- 代码评审与补测：做评审时按严重度（Blocker / Major / Minor）给出"
    "附带精确文件路径、行号区间、触发条件与修复建议的高信噪比结论；补测时聚焦高价值边界与错误路"
    "径并真实执行。";

// 779 bytes.
extern const std::string_view kPptMinimalFlow =
    "# PPT 三步流程\n"
    "1. 需要查资料时先调 `web_research`，直接用返回的 `fact_index"
    "`，事实保留 `source_refs`。\n"
    "2. 先用 page_ir 提供完整页面结构合同并调用 ppt_preflight，通过后"
    "将同一 page_ir 与 outline 交给 office_job 的 `ppt_cr"
    "eate` 动作。默认 qa_policy=required，不得删去蓝图或降级来绕过门禁"
    "。保持页数不变，cover 开头、closing 收尾，每页一个中心信息；显式 PageI"
    "R 负责元素位置和样式。\n"
    "3. 调 `inspect_deck` 自检；只修 `fixable_pages` 里 m"
    "edium/high 的问题：文字用 `set_title` / `set_bullets"
    "` / `set_notes`，图表数据用 `set_chart_data`，图片裁切用 "
    "`set_visual_crop`，其它版式问题用 `rebuild_slide`。最多 "
    "2 轮。\n"
    "完成后用简短中文总结。";

// 1798 bytes.
extern const std::string_view kPptStructuredFlow =
    "# PPT 成稿流程（严格遵守）\n"
    "1. 研究：用户给主题或网址时，先调 `web_research`（网页会自动用 WebF"
    "etch/Playwright）。只做 1 次广泛 `web_search` 再 1 次 "
    "`web_research` 合并核实；研究阶段不超过 6 次工具调用，至少留 4 次给成"
    "稿和自检。直接用返回的 `fact_index`，不要反复读整份 brief。\n"
    "2. 事实纪律：事实页原样保留 `source_refs`；`verification=s"
    "ingle_source` 用审慎措辞，`cross_source_corroborate"
    "d` 才能写确定性结论；冲突按 `decision` 处理，不取平均、不自行择一。\n"
    "3. 成稿：调 `ppt_create`（或 `office_job`），严格遵守输入 J"
    "SON 的页数与结构：cover 开头、closing 收尾、每页一个中心信息、数据页标题"
    "写判断、正文最多 5 条短 bullet。使用引擎与 Design Planner 的受控"
    "布局，不要自造坐标。\n"
    "4. 视觉自检：成稿后调 `inspect_deck` 渲染自查，只看 `summary`"
    " 里 medium/high 的 `fixable_pages`（`page` 是 1-b"
    "ased，`edit_index` 是 0-based）。文字问题用 `set_title"
    "` / `set_subtitle` / `set_bullets` / `set_not"
    "es` 定向修，图表数据用 `set_chart_data`，明确图片裁切用 `set_v"
    "isual_crop`；样式、布局、图片、图表问题用 `rebuild_slide`（必须"
    "取本次 `params.resolved.json` 对应页，保留原 `deck_styl"
    "e` / `design_plan`）。最多 2-3 轮，别无限修。逐页截图和模型结论必须"
    "保存并绑定当前文件版本；若 `renderer_unavailable`，视觉验收保持未完"
    "成，报告阻塞，不能以结构检查替代或声明整稿通过。\n"
    "5. 收尾：`office_job` 返回 `resolved_design.final_"
    "style_statement` 时原样引用，不编造其它设计口径。除非用户明确要求，不主动"
    "导出 PDF。完成目标后用一段简短中文总结。";

// 354 bytes.
extern const std::string_view kPptAddendum =
    "\n"
    "- 制作或修改演示文稿一律走内置引擎与质量门禁（ppt_create / office_j"
    "ob → ppt_preflight → inspect_deck），不得用 Python"
    "/Node 脚本、技能包或第三方库自行生成 PPTX 代替内置引擎。\n"
    "- 成稿过程中可自行决定的版式、配色与文案细节直接按规范决定，不调用 ask_user_q"
    "uestion 追问。";

namespace {

// ppt_mode_for looks for this heading inside the canvas text to tell that a selection is present,
// so it must match the heading in that text byte for byte.
constexpr std::string_view kSetupSelectionHeading = "# 当前工作区选区";
// Its presence in the canvas text keeps assemble_system_prompt from adding the office context a
// second time.
constexpr std::string_view kSetupKnowledgeHeading = "# 中国大陆简中 PPT 成稿知识";
constexpr std::string_view kSetupReferencesHeading = "# 当前会话参考资料";

// Compared with the whole prompt after trimming, lowering and removal of trailing marks, so
// entries must be lower case and carry no final punctuation. "OK！" matches; "ok, but wait" does
// not.
constexpr std::array<std::string_view, 12> kSetupShortApprovals = {
    "ok", "okay", "yes", "好的", "好", "可以", "继续", "开始", "开始继续", "ok 开始继续", "continue", "go ahead"};
constexpr std::array<std::string_view, 7> kSetupMcpKeywords = {"安装", "接入", "连接", "集成", "install", "connect", "setup"};
// Several refusals contain a keyword of the table above, such as "不安装" with "安装" or "do not
// connect" with "connect". They therefore have to be tested before the keywords.
constexpr std::array<std::string_view, 18> kSetupMcpRefusals = {
    "只保存", "仅保存", "不要连接", "不用连接", "save only", "do not connect", "不要安装", "不安装", "不接入",
    "无需接入", "不需要安装", "暂不连接", "不要启动", "只读", "只检查", "仅查看", "do not install", "review only"};

constexpr std::array<std::string_view, 12> kSetupSaveVerbs = {"保存", "存到", "放到",  "放在",   "输出",  "生成到",
                                                              "save", "put",  "place", "output", "write", "export"};
// Applied to one clause at a time, so a negation in another clause does not cancel a request to
// save.
constexpr std::array<std::string_view, 17> kSetupNegations = {
    "不要", "不用",     "不需要", "不想",  "无需",    "不必",     "不能",     "别",        "禁止",
    "不许", "don't", "do not", "never", "without", "not save", "not put", "not output"};
constexpr std::array<std::string_view, 10> kSetupClauseMarks = {"!", ",", ".", ";", "?", "！", "，", "；", "？", "。"};

// The size is a template parameter so that tables of different lengths share one search. Matching
// is case-sensitive and ignores word boundaries; callers lower the text first, and the tables hold
// lower-case phrases.
template <std::size_t N>
bool setup_contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view phrase) { return text.find(phrase) != std::string_view::npos; });
}

// Passes repeat until one removes nothing, because marks can be stacked in an order other than the
// table's. For "ok!." the first pass finds no final "!", removes "." and leaves "ok!"; the second
// removes "!" and the third ends the loop.
std::string setup_strip_trailing_marks(std::string text) {
  constexpr std::array<std::string_view, 6> marks = {"。", "！", "!", ".", "，", ","};
  bool changed = true;
  while (changed) {
    changed = false;
    for (auto mark : marks) {
      if (text.ends_with(mark)) {
        // The full-width marks take several bytes in UTF-8, so the cut is by the mark's own size
        // and not by one character.
        text.resize(text.size() - mark.size());
        changed = true;
      }
    }
  }
  return text;
}

// The clauses of the lowered prompt: split at line breaks and the clause marks, trimmed.
std::vector<std::string> setup_clauses(std::string_view lowered) {
  std::vector<std::string> out;
  std::string current;
  std::size_t i = 0;
  // Also runs on an empty buffer, so adjacent marks or a mark at the end yield empty clauses. They
  // contain no phrase and so match nothing later.
  auto close = [&] {
    out.emplace_back(oxv::text::trim(current));
    current.clear();
  };
  while (i < lowered.size()) {
    if (lowered[i] == '\n' || lowered[i] == '\r') {
      close();
      ++i;
      continue;
    }
    bool split = false;
    for (auto mark : kSetupClauseMarks) {
      if (lowered.substr(i).starts_with(mark)) {
        close();
        i += mark.size();
        split = true;
        break;
      }
    }
    if (split) continue;
    // Text is copied byte by byte. This cannot split a Chinese character wrongly, since in UTF-8 a
    // mark's bytes never begin in the middle of another character.
    current.push_back(lowered[i]);
    ++i;
  }
  close();
  return out;
}

void setup_replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  std::size_t at = 0;
  while ((at = text.find(placeholder, at)) != std::string::npos) {
    text.replace(at, placeholder.size(), value);
    // Continues after the inserted value, so a value that contains the placeholder is not expanded
    // again and the loop still ends.
    at += value.size();
  }
}

// The full rules with the controlled masters and layouts filled in.
std::string setup_full_ppt_rules() {
  std::string rules = full_ppt_rules_text();
  // An empty text means that the template lacks the heading the rules start from; there are then
  // no placeholders to fill.
  if (rules.empty()) return rules;
  setup_replace_all(rules, "{controlled_masters}", ppt_design_planner::master_slug_list());
  setup_replace_all(rules, "{controlled_layouts}", pptx_gen::layout_contract::controlled_layout_prompt_list());
  return rules;
}

}  // namespace

// Begins with its own line break because full_ppt_rules_text trims the end of the template part
// and appends this without a separator. The bullets thus continue the list above them.
extern const std::string_view kPptDeliveryRules =
    "\n- 交付完整性：`ppt_create` 返回 ok=true 与真实 .pptx output_path 之后，必须对同一绝对路径调用 `office_job` 的 "
    "\"inspect_ppt\" 完成结构读回，再按 `qa_policy` 走完验收；模型的文字回复不能作为完成证明，门禁未通过时如实报告未完成项"
    "与当前文件路径。\n- 接续已有稿件时以同名 `run_state.json` 的 next_step 和当前 SHA 为准，复用当前文件，不得再次调用 "
    "`ppt_create` 或 `template_probe` 另起一份；只读诊断、单次审校、受限修复等限定轮次只做用户授权的那一步，完成后如实报告。";

std::string full_ppt_rules_text() {
  std::string_view full = prompt::texts::kOfficeFullTemplate;
  const std::size_t start = full.find("# 关键约定");
  if (start == std::string_view::npos) return {};
  // The search starts at the heading, so a "{plan_line}" earlier in the template cannot end the
  // cut before it begins. Without a later one the rules run to the end of the template.
  std::size_t end = full.find("{plan_line}", start);
  std::string rules(oxv::text::trim_end(full.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
  rules += kPptDeliveryRules;
  return rules;
}

namespace {

// Callers skip optional sections that are empty, since this would otherwise add a blank line with
// nothing after it.
void setup_add_section(std::string& out, std::string_view section) {
  out += "\n\n";
  out += section;
}

}  // namespace

// Names are matched exactly and case-sensitively: "Full" gives no tier, and the caller has to
// choose what to use instead.
std::optional<OfficeTier> office_tier_from_name(std::string_view name) {
  if (name == "full") return OfficeTier::full;
  if (name == "structured") return OfficeTier::structured;
  if (name == "minimal") return OfficeTier::minimal;
  return std::nullopt;
}

// Only minimal with writing allowed changes; every other pair returns the model's own tier. Given
// the same write flag, a run that tools_offered accepts never has the minimal tier as its
// effective one: minimal with writing becomes structured, and minimal without writing is offered
// no tools.
OfficeTier effective_office_tier(OfficeTier model_tier, bool write_allowed) {
  return model_tier == OfficeTier::minimal && write_allowed ? OfficeTier::structured : model_tier;
}

bool tools_offered(OfficeTier model_tier, bool write_allowed) { return model_tier != OfficeTier::minimal || write_allowed; }

bool ppt_mode_for(std::string_view agent_id, std::string_view canvas_context, std::string_view prompt,
                  std::string_view references, bool run_state_open, bool deck_requested) {
  if (agent_id == agent_records::capability::kPptAgent || agent_id == agent_records::capability::kOfficeAgent) return true;
  // From here on only primary agents are considered. PPT intent, an open run state or a deck
  // request has no effect for any other agent.
  if (!module_market::is_primary_agent(agent_id)) return false;
  if (canvas_context.find(kSetupSelectionHeading) != std::string_view::npos) return true;
  if (ppt_knowledge::is_ppt_intent(prompt, references) || run_state_open) return true;
  return deck_requested;
}

// A prompt must first be a short approval or hold a keyword. One with a keyword is always settled
// by its own text, so the history is reached only by short approvals. "继续。" after a user message
// "安装这个服务" gives true; if a newer user message said "只保存", it gives false.
bool mcp_setup_requested(std::string_view prompt, std::span<const agent_records::message::AgentMessage> history) {
  const std::string lowered = oxv::text::ascii_lower(prompt);
  // Trimming comes first so that spaces after the final mark do not hide it from the stripping.
  const std::string bare = setup_strip_trailing_marks(oxv::text::ascii_lower(oxv::text::trim(prompt)));
  const bool short_approval = std::find(kSetupShortApprovals.begin(), kSetupShortApprovals.end(), bare) !=
                              kSetupShortApprovals.end();
  if (!short_approval && !setup_contains_any(lowered, kSetupMcpKeywords)) return false;
  // No value means that the text says nothing either way, which lets the search go on to an older
  // message. An explicit refusal is false and ends it.
  auto decide = [](std::string_view text) -> std::optional<bool> {
    const std::string low = oxv::text::ascii_lower(text);
    if (setup_contains_any(low, kSetupMcpRefusals)) return false;
    if (setup_contains_any(low, kSetupMcpKeywords)) return true;
    return std::nullopt;
  };
  if (auto decided = decide(prompt)) return *decided;
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    // Assistant and tool messages may mention installing or connecting too, but only the user's
    // own words count.
    if (it->role != "user" || !it->content) continue;
    if (auto decided = decide(*it->content)) return *decided;
  }
  return false;
}

// Place, save verb and absence of a negation must all hold within the same clause.
// "不要保存到桌面，保存到工作区" gives false: the first clause is negated and the second names no desktop. "Save
// to desktop, don't open it" gives true, since the negation stands in the other clause.
bool prompt_asks_for_desktop(std::string_view prompt) {
  for (const std::string& clause : setup_clauses(oxv::text::ascii_lower(prompt))) {
    const bool desktop = clause.find("桌面") != std::string::npos || clause.find("desktop") != std::string::npos;
    if (!desktop || !setup_contains_any(clause, kSetupSaveVerbs)) continue;
    if (setup_contains_any(clause, kSetupNegations)) continue;
    return true;
  }
  return false;
}

tool::DesktopOutput desktop_output_for(std::string_view prompt,
                                       const std::function<std::optional<std::filesystem::path>()>& desktop_dir) {
  if (!prompt_asks_for_desktop(prompt)) return {};
  // A supplied lookup replaces the platform's, and neither is called unless the prompt asks for
  // the desktop.
  const std::optional<std::filesystem::path> folder = desktop_dir ? desktop_dir() : platform::user_desktop_dir();
  if (!folder) {
    return {tool::DesktopOutput::Unavailable{"系统无法解析当前用户的桌面目录；请检查系统账户目录后重试，或改为保存到工作区"}};
  }
  // The error-code overload reports a failed check as "not a directory" instead of throwing, so an
  // unreadable path ends in the unavailable answer below.
  std::error_code ec;
  if (std::filesystem::is_directory(*folder, ec)) return {tool::DesktopOutput::Folder{*folder}};
  return {tool::DesktopOutput::Unavailable{"系统解析到的桌面目录不可用：" + folder->string() +
                                           "；请检查桌面目录后重试，或改为保存到工作区"}};
}

PageCountRequest requested_pages_for(std::string_view prompt, std::span<const agent_records::message::AgentMessage> history,
                                     bool ppt_continuation) {
  PageCountRequest pages = requested_page_count(prompt);
  // A default-constructed PageCountRequest stands for "no count named". Counts in the prompt
  // itself win over the history, and outside a PPT continuation the history is not read.
  if (pages != PageCountRequest{} || !ppt_continuation) return pages;
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->role != "user" || !it->content) continue;
    PageCountRequest earlier = requested_page_count(*it->content);
    if (earlier != PageCountRequest{}) return earlier;
  }
  // Nothing was named anywhere, so this is still the empty request.
  return pages;
}

std::string skill_catalog_for_turn(const platform::AppHandle* app, std::string_view prompt,
                                   std::string_view references, std::string_view agent_id, bool ppt_mode,
                                   const std::vector<std::string>& agent_skills,
                                   const std::filesystem::path& workspace) {
  std::string turn(prompt);
  // The line break keeps the end of the prompt and the start of the references from joining into a
  // phrase that neither contains.
  turn += '\n';
  turn += references;
  const std::optional<std::string> agent(agent_id);
  const auto matched = skill_seed::matched_skill_ids_in_text_for_turn(turn, agent, ppt_mode);
  // Skills are discovered again on each call with the given workspace. The catalog is then
  // rendered from both the agent's own skills and those matched in this turn's text.
  const auto registry = skills::discover_default(skills::app_resource_dir(app), workspace);
  return registry.render_catalog_for_turn(agent_skills, matched,
                                          skill_seed::turn_suppresses_pack_catalog(agent_id, ppt_mode));
}

// The order of the appends is the order the model reads, so moving a block changes the prompt.
// Sections added by setup_add_section get their blank line there; the close-out section and the
// PPT addendum are appended directly because their texts begin with their own line breaks.
std::string assemble_system_prompt(const SystemPromptParts& parts) {
  std::string out = parts.base;
  if (parts.planning_allowed) out += kPlanCloseOutSection;
  if (parts.read_only) setup_add_section(out, kReadOnlySection);
  if (parts.primary_agent) {
    setup_add_section(out, kEngineeringSection);
    if (!parts.project_commands.empty()) setup_add_section(out, parts.project_commands);
  }
  if (!parts.skill_catalog.empty()) setup_add_section(out, parts.skill_catalog);
  // PPT mode alone is not enough: ppt_mode_for is also true for the PPT and office agents, and
  // they get this block only if primary_agent is set as well. The tool descriptions are appended
  // only inside it.
  if (parts.ppt_mode && parts.primary_agent) {
    switch (parts.effective_tier) {
      case OfficeTier::minimal: setup_add_section(out, kPptMinimalFlow); break;
      case OfficeTier::structured: setup_add_section(out, kPptStructuredFlow); break;
      case OfficeTier::full: setup_add_section(out, setup_full_ppt_rules()); break;
    }
    out += kPptAddendum;
    prompt::append_tool_sections(out, parts.tool_descriptions);
    // The context is left out when the canvas text already carries the same heading, which would
    // otherwise put the knowledge in the prompt twice.
    if (parts.canvas_context.find(kSetupKnowledgeHeading) == std::string::npos &&
        !oxv::text::trim(parts.office_prompt_context).empty()) {
      setup_add_section(out, parts.office_prompt_context);
    }
  }
  // The trimmed text is what gets added, so canvas text of only white space adds no section; the
  // references below are handled the same way.
  if (auto canvas = oxv::text::trim(parts.canvas_context); !canvas.empty()) setup_add_section(out, canvas);
  if (auto references = oxv::text::trim(parts.references); !references.empty()) {
    setup_add_section(out, kSetupReferencesHeading);
    out += '\n';
    out += references;
  }
  return out;
}

}  // namespace agent
