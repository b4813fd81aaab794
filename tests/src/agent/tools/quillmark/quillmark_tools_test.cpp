/*
 * Runs the document read and write tools end to end against a small Node script that takes the
 * engine's place and echoes its arguments, so the tests can compare the exact command line each
 * JSON request turns into. A fixture builds a workspace, a reference folder and the setting that
 * points the tools at the script. The tests go from decoding and schemas, through argument
 * building and refusals, to file effects and finally the records left in the journal, the event
 * stream and the artifact store. Within a test, steps often build on files and journal entries
 * left by earlier ones, so their order matters.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/quillmark_bridge/location.h"
#include "agent_records/service_registry.h"
#include "artifact_store/store.h"
#include "office_store/project.h"
#include "office_store/session.h"
#include "agent/tools/quillmark/quillmark_params.h"
#include "agent/tools/quillmark/quillmark_read.h"
#include "agent/tools/quillmark/quillmark_write.h"
#include "agent/tools/quillmark/quillmark_write_action.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/settings.h"
#include "support/quillmark_pack.h"
#include "support/recording_app.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace qtool = agent::tools::quillmark;
namespace qtool_fs = std::filesystem;

// An engine stand-in that, besides echoing its arguments like the pack's stand-in, writes the `--out`
// file (a folder for "render") and reports the content of the inline file it was given.
constexpr std::string_view kQtoolEngine = R"JS(#!/usr/bin/env node
const fs = require('fs');
const args = process.argv.slice(2);
const answer = {argv: args, allowed_roots: process.env.QUILLMARK_ALLOWED_ROOTS || null};
if (args.some((a) => a.endsWith('--exit3'))) process.exit(3);
if (args.some((a) => a.endsWith('.list'))) { fs.writeFileSync(args[args.indexOf('--out') + 1], 'x'); process.stdout.write('[1,2]'); process.exit(0); }
if (args.some((a) => a.endsWith('.txt'))) { fs.writeFileSync(args[args.indexOf('--out') + 1], 'x'); process.stdout.write('plain words'); process.exit(0); }
for (const flag of ['--ops', '--cells', '--data', '--spec']) {
  const i = args.indexOf(flag);
  if (i >= 0) answer.inline = fs.readFileSync(args[i + 1], 'utf8');
}
const from = args.indexOf('--from');
if (from >= 0 && args[from + 1].includes('oxvantis-quillmark-inline')) answer.inline = fs.readFileSync(args[from + 1], 'utf8');
const out = args.indexOf('--out');
if (out >= 0 && args[0] !== 'render' && !args.includes('--dry-run')) fs.writeFileSync(args[out + 1], 'engine output');
process.stdout.write(JSON.stringify(answer));
)JS";

// Members are initialised in declaration order, and both paths are built from home.root(), so home
// has to stay first. It is also destroyed last, after the setting override has gone.
struct QtoolFixture {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides overrides;
  qtool_fs::path workspace = home.root() / "ws";
  qtool_fs::path reference = home.root() / "refs";
  agent::tool::ToolContext context;

  QtoolFixture() {
    // Creating the nested folder makes the workspace itself too. The reference folder is a sibling
    // of the workspace, not a child, so a path into it is outside the workspace by location.
    qtool_fs::create_directories(workspace / "reports");
    qtool_fs::create_directories(reference);
    (void)oxv::testing::quillmark_system_node();
    const auto engine = home.root() / "engine" / "quillmark.cjs";
    // The script picks its behaviour from how its arguments end: `--exit3` exits with code 3
    // before anything is written, while `.list` and `.txt` give an array and plain text instead of
    // a JSON object. Tests steer it through the file names they pass.
    oxv::testing::write_file(engine, kQtoolEngine);
    // The execute bit lets the script be started directly through its `#!` line.
    qtool_fs::permissions(engine, qtool_fs::perms(0755));
    overrides.set(std::string(agent::quillmark_bridge::kCliSetting), engine.string());
    // The contents need not be real Office data because the script never opens the source
    // documents. The tests can use these bytes to tell whether a file was touched.
    oxv::testing::write_file(workspace / "reports" / "q1.docx", "docx bytes");
    oxv::testing::write_file(workspace / "book.xlsx", "xlsx bytes");
    oxv::testing::write_file(reference / "ref.docx", "ref bytes");
    context.workspace = workspace;
    // This entry alone makes the sibling folder readable; the write test shows that it gives no
    // right to edit or create files there.
    context.read_roots = {reference};
    context.identity.run_id = "run-q";
  }

  // A new tool object is made for each call, so anything that carries over between calls lives in
  // the fixture's files, its context or the services attached to it.
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> read(const oxv::Json& args) {
    return qtool::QuillmarkReadTool().execute(args, context);
  }
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> write(const oxv::Json& args) {
    return qtool::QuillmarkWriteTool().execute(args, context);
  }
};

// The script drops the interpreter and its own path before echoing, so index 0 is the engine's
// subcommand. `at` throws when the answer has no "argv", as with the array and plain text answers,
// so use this only on echoed ones.
std::vector<std::string> qtool_argv(const agent_records::tool::ToolOutput& output) {
  return output.structured.at("argv").get<std::vector<std::string>>();
}

TEST(QuillmarkTools, ArgumentRecordsReadBothFormsAndRefuseBadValues) {
  using qtool::QuillmarkReadParams;
  using qtool::QuillmarkWriteParams;
  // A null optional field counts as absent and an unknown key such as "typo" is ignored, so
  // neither makes the request fail.
  auto only = oxv::decode<QuillmarkWriteParams>(oxv::Json{{"action", "convert"}, {"ops", nullptr}, {"typo", 1}});
  ASSERT_TRUE(only);
  EXPECT_FALSE(only->ops);
  EXPECT_FALSE(only->force);
  // The array form fills fields by position: action, file, then password. Reordering the record's
  // fields would change what existing positional calls mean.
  auto positional = oxv::decode<QuillmarkReadParams>(oxv::Json::array({"info", "a.docx", "pw"}));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->password, "pw");
  // Decoding checks types, not meaning. `data` may be a bare string here although merge later
  // insists on an object, and page 0 passes although the published schema gives a minimum of 1.
  auto data = oxv::decode<QuillmarkWriteParams>(oxv::Json{{"action", "merge"}, {"data", "text"}, {"page", 0}, {"scale", 1.5}});
  ASSERT_TRUE(data);
  EXPECT_EQ(*data->data, "text");
  EXPECT_EQ(data->page, 0u);
  EXPECT_EQ(data->scale, 1.5);

  // With the action in front, the read array ends up with 29 elements against 28 published
  // properties. The write array has 35, against 33 published ones plus the accepted but
  // unpublished password.
  oxv::Json long_read = oxv::Json::array({"info"});
  for (int i = 0; i < 28; ++i) long_read.push_back(nullptr);
  oxv::Json long_write = oxv::Json::array({"convert"});
  for (int i = 0; i < 34; ++i) long_write.push_back(nullptr);
  EXPECT_FALSE(oxv::decode<QuillmarkReadParams>(long_read));
  EXPECT_FALSE(oxv::decode<QuillmarkWriteParams>(long_write));

  QtoolFixture f;
  // No value is coerced: "true" is not a boolean, "2" is not a number and 2.5 is not a page. Null
  // is also refused for `action` and for the plain flag `force`, unlike the optional `ops` above,
  // and a bare string is no record at all.
  const std::vector<oxv::Json> bad_writes = {
      {{"action", "docs_apply"}, {"track", "true"}}, {{"action", "render"}, {"page", 2.5}},
      {{"action", "render"}, {"scale", "2"}},       {{"action", nullptr}},
      "convert",                                     {{"action", "convert"}, {"force", nullptr}}};
  for (const auto& args : bad_writes) {
    // The shared prefix marks a decoding failure. It shows that the request was turned down before
    // the action's own checks, which would otherwise complain about a missing file or format.
    auto refused = f.write(args);
    ASSERT_FALSE(refused) << args;
    EXPECT_TRUE(refused.error().message.starts_with("参数无效：")) << refused.error().message;
  }
  // When the whole value has the wrong shape there is no field to blame, so the message names the
  // expected record type instead.
  auto not_record = f.write("convert");
  EXPECT_NE(not_record.error().message.find("struct QuillmarkWriteParams"), std::string::npos);
  // The request also lacks a file, yet the prefix shows that the negative index is reported first,
  // during decoding.
  auto negative = f.read(oxv::Json{{"action", "slides_read"}, {"slide", -1}});
  ASSERT_FALSE(negative);
  EXPECT_TRUE(negative.error().message.starts_with("参数无效：")) << negative.error().message;
  EXPECT_NE(f.read("x").error().message.find("struct QuillmarkReadParams"), std::string::npos);
}

// Compares serialised text instead of JSON values, so key order, wording and defaults all count. A
// change to a parameter or its description has to be repeated in the expected strings.
TEST(QuillmarkTools, SchemasKeepTheirKeyOrder) {
  const auto read = qtool::QuillmarkReadTool().params_schema();
  const auto write = qtool::QuillmarkWriteTool().params_schema();
  // Pointers avoid copying the two schemas. They stay valid because both schemas are named locals
  // that outlive the loop.
  for (const auto* schema : {&read, &write}) {
    std::vector<std::string> top;
    for (const auto& [key, value] : schema->items()) top.push_back(key);
    EXPECT_EQ(top, (std::vector<std::string>{"type", "properties", "required"}));
  }
  EXPECT_EQ(oxv::json::compact(read), R"QS({"type":"object","properties":{"action":{"type":"string","enum":["status","info","docs_read","docs_check","sheet_read","sheet_check","sheet_links","slides_read","slides_audit","pdf_read","guide"],"description":"只读操作类型"},"file":{"type":"string","description":"工作区相对路径或会话参考资料绝对路径（status/guide 无需提供）"},"range":{"type":"string","description":"docs_read 块区间(如 0-20)、sheet_read 单元格区间(如 A1:F30) 或 pdf_read 页码区间(如 1-5)"},"sheet":{"type":"string","description":"sheet_read 指定工作表名称"},"cols":{"type":"string","description":"sheet_read 仅读取指定列（如 A,C:E）"},"where":{"type":"string","enum":["formula","error","empty","number","text"],"description":"sheet_read 按单元格类型过滤"},"slide":{"type":"integer","minimum":0,"description":"slides_read / slides_audit 0-based 页索引"},"page":{"type":"integer","minimum":1,"description":"pdf_read 1-based 页码"},"max_chars":{"type":"integer","minimum":50},"max_rows":{"type":"integer","minimum":1},"units":{"type":"string","enum":["emu","in","cm","pt","px"],"description":"slides_read 几何坐标单位"},"domain":{"type":"string","enum":["docs","sheets","slides"],"description":"guide 查询的编辑域"},"topic":{"type":"string","description":"guide 子主题或具体 op 名（如 setText / format_range / design）"},"password":{"type":"string","description":"加密文档密码（可选）"},"full":{"type":"boolean","default":false},"html":{"type":"boolean","default":false},"comments":{"type":"boolean","default":false},"revisions":{"type":"boolean","default":false},"styles":{"type":"boolean","default":false},"header_footer":{"type":"boolean","default":false},"sections":{"type":"boolean","default":false},"fields":{"type":"boolean","default":false},"notes":{"type":"boolean","default":false},"properties":{"type":"boolean","default":false},"stats":{"type":"boolean","default":false},"formats":{"type":"boolean","default":false},"layouts":{"type":"boolean","default":false},"index":{"type":"boolean","default":false}},"required":["action"]})QS");
  EXPECT_EQ(oxv::json::compact(write), R"QS({"type":"object","properties":{"action":{"type":"string","enum":["convert","create","docs_apply","docs_compare","sheet_apply","sheet_links_modify","slides_apply","merge","render"],"description":"无头写入或转换操作类型"},"file":{"type":"string","description":"源文件路径（原地修改时必须在工作区内；另存到 out 时可为参考资料路径）"},"revised_file":{"type":"string","description":"docs_compare 对比的新版 .docx 路径"},"from":{"type":"string","description":"create 使用的输入文件路径（.md/.html/.csv/.json）"},"out":{"type":"string","description":"工作区内的输出文件路径（render 为输出目录路径）"},"to":{"type":"string","enum":["pdf","docx","xlsx","pptx","md","html","csv"],"description":"convert 目标格式"},"doc_type":{"type":"string","enum":["docx","xlsx","pdf","pptx"],"description":"create 新建文档类型（新建 PPT 默认请走 office_job ppt_create）"},"markdown":{"type":"string","description":"create(docx) 内联 GFM Markdown 文本"},"html":{"type":"string","description":"create(docx) 内联受限 HTML 片段"},"ops":{"type":"array","items":{"type":"object"},"description":"docs_apply / sheet_apply / slides_apply 的 JSON 操作数组"},"cells":{"type":"array","items":{"type":"object"},"description":"sheet_apply 按单元格地址批量写入 [{address, value|formula, style?}]"},"data":{"description":"create(xlsx) 的二维数组/{sheets}，或 merge 的 {{key}} 键值 JSON 对象"},"spec":{"type":"object","description":"仅当 allow_external_pptx_spec=true 时供 create(pptx) 使用的页面 spec"},"sheet":{"type":"string","description":"sheet_apply / convert(csv) 工作表名"},"track":{"type":"boolean","default":false,"description":"docs_apply 是否以修订模式(<w:ins>/<w:del>)写入"},"author":{"type":"string","description":"docs_apply(track) 或 docs_compare 的修订作者名"},"date":{"type":"string","description":"docs_compare 修订时间戳 (ISO-8601)"},"granularity":{"type":"string","enum":["word","char"],"description":"docs_compare 差异粒度"},"ignore":{"type":"string","description":"docs_compare 忽略项（如 formatting,case,whitespace）"},"update_links":{"type":"boolean","default":false,"description":"sheet_links_modify 重算并更新外部工作簿缓存值"},"break_links":{"type":"string","description":"sheet_links_modify 断开指定外部链接索引（如 0,1）"},"header":{"type":"boolean","default":false,"description":"create(xlsx) 首行冻结并开启筛选"},"decimal":{"type":"string","description":"create(xlsx) 小数分隔符"},"strict":{"type":"boolean","default":false,"description":"merge 遇到未解析占位符时是否报错"},"dry_run":{"type":"boolean","default":false,"description":"仅校验 ops 不落盘"},"best_effort":{"type":"boolean","default":false},"stop_on_error":{"type":"boolean","default":false},"force":{"type":"boolean","default":false,"description":"允许覆盖已存在的输出文件（同时跳过未锁定或强制覆盖）"},"allow_external_pptx_spec":{"type":"boolean","default":false,"description":"显式允许使用 Quillmark px-spec 创建 PPTX（默认禁用以保持 office_job 模板高保真路由）"},"el":{"type":"string","description":"render 定位的元素 ID (如 e_12)"},"page":{"type":"integer","minimum":1,"description":"render 定位的 1-based 页码"},"scale":{"type":"number","description":"render 缩放倍率（如 1 或 2）"},"grid":{"type":"boolean","default":false,"description":"render 是否额外生成全文档缩略拼图"}},"required":["action"]})QS");
  EXPECT_EQ(qtool::QuillmarkReadTool().description(), R"QS(使用沃凡缇内置无头 Office 引擎对 Office/PDF 文档做无损结构化读取、公式与排版一致性审计及操作指南查询（零外部软件安装、零云端外发）。action 支持：status | info | docs_read | docs_check | sheet_read | sheet_check | sheet_links | slides_read | slides_audit | pdf_read | guide。)QS");
  EXPECT_EQ(qtool::QuillmarkWriteTool().description(), R"QS(使用沃凡缇内置无头双核 Office 引擎对工作区文档执行高精度编辑与格式互转（零外部桌面端安装、零云端外发，受工作区边界与打开文件锁保护）。双核分工约束：新建 PPT 或套用企业 .pptx/.potx 模板请优先调用 `office_job` (`ppt_create`/`ppt_edit`)；本工具负责：Word 字节级无损修订与红线对比 (`docs_apply`/`docs_compare`)、Excel 实时 WASI 公式写回与工作簿操作 (`sheet_apply`/`sheet_links_modify`)、PDF 转可编辑 Word/Excel/PPT 与老格式互转 (`convert`)、跨套件 `{{key}}` 模板合成 (`merge`)、外部只读 PPTX 的单元素精准手术 (`slides_apply`) 以及 PDF 页面光栅化 (`render`)。)QS");
  // The counts and single-property checks below repeat parts of the full text, so a failure there
  // points at the property concerned instead of at one very long string.
  EXPECT_EQ(read.at("properties").size(), 28u);
  EXPECT_EQ(write.at("properties").size(), 33u);
  // The write tool still decodes a password, and convert forwards it to the engine; it is just not
  // advertised in the schema.
  EXPECT_FALSE(write.at("properties").contains("password"));
  EXPECT_EQ(oxv::json::compact(write.at("properties").at("page")),
            R"({"type":"integer","minimum":1,"description":"render 定位的 1-based 页码"})");
  EXPECT_EQ(oxv::json::compact(write.at("properties").at("ops")),
            R"({"type":"array","items":{"type":"object"},"description":"docs_apply / sheet_apply / slides_apply 的 JSON 操作数组"})");
  // The minimum is advice to the caller, not a check in the tool: the read test below sends
  // max_chars 10 and sees it forwarded unchanged.
  EXPECT_EQ(oxv::json::compact(read.at("properties").at("max_chars")), R"({"type":"integer","minimum":50})");
  EXPECT_EQ(oxv::json::compact(read.at("properties").at("where")),
            R"({"type":"string","enum":["formula","error","empty","number","text"],"description":"sheet_read 按单元格类型过滤"})");
  const auto traits = qtool::QuillmarkWriteTool();
  EXPECT_EQ(traits.capabilities(), (std::vector<std::string>{"workspace_write", "office"}));
  EXPECT_EQ(traits.permissions(), (std::vector<std::string>{"workspace_write"}));
  EXPECT_EQ(qtool::QuillmarkReadTool().capabilities(), (std::vector<std::string>{"workspace_read", "office"}));
  EXPECT_FALSE(traits.supports_progress());
}

// Each request must give exactly the listed arguments in the listed order. One .docx serves the
// sheet, slides and pdf actions as well, which works because the tool does not match the extension
// to the action.
TEST(QuillmarkTools, ReadActionsBuildTheEngineArguments) {
  QtoolFixture f;
  // The tool hands the engine resolved absolute paths. The expected value is resolved too,
  // otherwise a temporary folder reached through a link would make equal files compare as
  // different.
  const std::string doc = qtool_fs::canonical(f.workspace / "reports" / "q1.docx").string();
  struct Case {
    oxv::Json args;
    std::vector<std::string> argv;
  };
  // Flags follow the tool's own order, not the caller's: notes before comments in the request
  // still gives --comments --notes. Some inputs give way to others: `full` drops max_chars 500,
  // and page 3 drops range "1-5". Text such as " 0-20 " is trimmed and a blank sheet name
  // vanishes, but a password keeps its spaces. It reaches the engine for info and pdf_read, not
  // for docs_read. Slide 0 is a real index, not an unset one.
  const std::vector<Case> cases = {
      {{{"action", " docs_read "}, {"file", "reports/q1.docx"}}, {"docs", "read", doc, "--json"}},
      {{{"action", "docs_read"}, {"file", "reports/q1.docx"}, {"full", true}, {"max_chars", 500}, {"password", "p"},
        {"notes", true}, {"comments", true}},
       {"docs", "read", doc, "--full", "--comments", "--notes", "--json"}},
      {{{"action", "docs_read"}, {"file", "reports/q1.docx"}, {"max_chars", 10}, {"range", " 0-20 "}},
       {"docs", "read", doc, "--range", "0-20", "--max-chars", "10", "--json"}},
      {{{"action", "info"}, {"file", "reports/q1.docx"}, {"password", " p w "}},
       {"info", doc, "--password", " p w ", "--json"}},
      {{{"action", "pdf_read"}, {"file", "reports/q1.docx"}, {"page", 3}, {"range", "1-5"}, {"password", "x"}},
       {"pdf", "read", doc, "--page", "3", "--password", "x", "--json"}},
      {{{"action", "sheet_read"}, {"file", "reports/q1.docx"}, {"sheet", "  "}, {"cols", "A"}, {"max_rows", 5},
        {"where", "formula"}, {"stats", true}},
       {"sheet", "read", doc, "--cols", "A", "--max-rows", "5", "--where", "formula", "--stats", "--json"}},
      {{{"action", "slides_read"}, {"file", "reports/q1.docx"}, {"slide", 0}, {"layouts", true}, {"units", "pt"}},
       {"slides", "read", doc, "--slide", "0", "--layouts", "--units", "pt", "--json"}},
      {{{"action", "slides_audit"}, {"file", "reports/q1.docx"}, {"slide", 2}}, {"slides", "audit", doc, "--slide", "2", "--json"}},
      {{{"action", "sheet_links"}, {"file", "reports/q1.docx"}}, {"sheet", "links", doc, "--json"}},
      {{{"action", "guide"}, {"domain", " sheets "}, {"topic", "format_range"}, {"index", true}},
       {"guide", "sheets", "format_range", "--index", "--json"}},
      {{{"action", "docs_check"}, {"file", (f.reference / "ref.docx").string()}},
       {"docs", "check", qtool_fs::canonical(f.reference / "ref.docx").string(), "--json"}},
  };
  for (const auto& c : cases) {
    auto out = f.read(c.args);
    // Asserting first matters because dereferencing a failed result on the next line would not be
    // valid; the message shows which request failed.
    ASSERT_TRUE(out) << c.args << ": " << out.error().message;
    EXPECT_EQ(qtool_argv(*out), c.argv) << c.args;
  }
  struct Refusal {
    oxv::Json args;
    std::string message;
  };
  // Action and domain names are case-sensitive and must match in full, so "sheet" does not pass
  // for "sheets". An action is trimmed before it is looked up, yet the missing-file message quotes
  // it as sent, leading space included.
  const std::vector<Refusal> refusals = {
      {{{"action", "Docs_read"}}, "未知的 `quillmark_read` action: `Docs_read`"},
      {{{"action", " info"}}, "` info` 需要提供 `file` 路径"},
      {{{"action", "guide"}, {"domain", "sheet"}}, "`guide` 需要指定 `domain` 为 docs | sheets | slides"},
      {{{"action", "info"}, {"file", "/etc/hostname"}},
       "路径超出允许范围，已拒绝：/etc/hostname（仅允许工作区或当前会话参考资料绝对路径）"},
  };
  for (const auto& r : refusals) {
    auto refused = f.read(r.args);
    ASSERT_FALSE(refused) << r.args;
    EXPECT_EQ(refused.error().message, r.message);
  }
  // This action needs no file. The script never prints an "installed" key, so its presence shows
  // that the tool side supplies it.
  auto status = f.read({{"action", "status"}});
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->structured.contains("installed"));
}

// The refusals come first because they must leave the documents unchanged; the successful calls
// that follow create files which later calls then find in place.
TEST(QuillmarkTools, WriteActionsCheckInOrderAndRunTheEngine) {
  QtoolFixture f;
  const auto ws = qtool_fs::canonical(f.workspace);
  struct Refusal {
    oxv::Json args;
    std::string message;
  };
  // The messages fix the order of checks: action, then file, then the action's own inputs. An
  // unknown action is quoted trimmed, a missing file quotes the raw text. An empty array still
  // counts as given, so `ops` and `cells` together are refused even when both are empty, while a
  // blank break_links counts as missing. docs_apply on an .xlsx gets as far as the `ops` check, so
  // the extension is not what stops it.
  const std::vector<Refusal> refusals = {
      {{{"action", "Convert"}}, "未知的 `quillmark_write` action: `Convert`"},
      {{{"action", " sheet_read "}}, "未知的 `quillmark_write` action: `sheet_read`"},
      {{{"action", " docs_apply"}}, "` docs_apply` 需要提供 `file`"},
      {{{"action", "docs_apply"}, {"file", "book.xlsx"}}, "`docs_apply` 需要提供 `ops` JSON 数组"},
      {{{"action", "docs_apply"}, {"file", "book.xlsx"}, {"ops", oxv::Json::object()}}, "`ops` 必须是 JSON 数组"},
      {{{"action", "sheet_apply"}, {"file", "book.xlsx"}, {"ops", oxv::Json::array()}, {"cells", oxv::Json::array()}},
       "`sheet_apply` 必须且只能提供 `ops` 或 `cells` 之一（均为 JSON 数组）"},
      {{{"action", "merge"}, {"file", "book.xlsx"}, {"out", "m.xlsx"}, {"data", oxv::Json::array()}},
       "`merge` 需要提供键值 JSON 对象 `data`"},
      {{{"action", "create"}, {"doc_type", "pptx"}, {"spec", oxv::Json::object()}},
       "双核路由约束：新建演示文稿或套用企业 .pptx/.potx 模板请优先调用 `office_job` (`ppt_create`)，以使用 OxVantis "
       "原生高保真母版与版式引擎；仅在用户明确要求使用 Quillmark 原始 px-spec 时才传 `allow_external_pptx_spec: true`。"},
      {{{"action", "create"}, {"doc_type", "docx"}, {"out", "new/none.docx"}},
       "`create(docx)` 需要提供 `markdown`、`html` 或 `from` 之一"},
      {{{"action", "sheet_links_modify"}, {"file", "book.xlsx"}, {"break_links", "  "}},
       "`sheet_links_modify` 需要指定 `update_links: true` 或 `break_links`"},
      {{{"action", "convert"}, {"file", "reports/q1.docx"}}, "`convert` 需要指定目标格式 `to`"},
  };
  for (const auto& r : refusals) {
    auto refused = f.write(r.args);
    ASSERT_FALSE(refused) << r.args;
    EXPECT_EQ(refused.error().message, r.message) << r.args;
  }
  EXPECT_TRUE(qtool_fs::is_directory(f.workspace / "new"));  // made before the content check failed

  // Paths outside the workspace are refused before anything is written.
  auto outside = f.write({{"action", "render"}, {"file", "reports/q1.docx"}, {"out", "../escaped"}});
  ASSERT_FALSE(outside);
  // The workspace is `ws` under the home root, so `../escaped` would resolve to this path. Render
  // makes its output folder itself, so a late check would leave the folder behind.
  EXPECT_FALSE(qtool_fs::exists(f.home.root() / "escaped"));
  // Without `out` the edit would go into the source itself, so a readable reference file is not
  // enough. The unchanged bytes below show that the refusal came in time.
  auto in_reference = f.write({{"action", "docs_apply"}, {"file", (f.reference / "ref.docx").string()}, {"ops", oxv::Json::array()}});
  ASSERT_FALSE(in_reference);
  EXPECT_EQ(oxv::testing::read_file(f.reference / "ref.docx"), "ref bytes");

  // A link leading out of the workspace, and an output in a reference folder: refused, nothing written.
  qtool_fs::create_directories(f.home.root() / "outside");
  // By spelling, `outlink/x.pdf` lies inside the workspace. It can be caught only by following the
  // link before the location is judged.
  qtool_fs::create_directory_symlink(f.home.root() / "outside", f.workspace / "outlink");
  for (const auto& out : {std::string("outlink/x.pdf"), (f.reference / "x.pdf").string()}) {
    auto refused = f.write({{"action", "convert"}, {"file", "book.xlsx"}, {"to", "pdf"}, {"out", out}});
    ASSERT_FALSE(refused) << out;
    EXPECT_TRUE(refused.error().message.starts_with("路径")) << refused.error().message;
  }
  // Checking that the folder is empty, and not just that x.pdf is missing, also rules out leftover
  // temporary files.
  EXPECT_TRUE(qtool_fs::is_empty(f.home.root() / "outside"));
  EXPECT_FALSE(qtool_fs::exists(f.reference / "x.pdf"));

  // convert without `out`: the default name lands in the workspace root, not beside the source.
  auto converted = f.write({{"action", " convert "}, {"file", "reports/q1.docx"}, {"to", "pdf"}, {"password", "pw"}});
  ASSERT_TRUE(converted) << converted.error().message;
  // The output path sits at index 5, which the link test below relies on. There is no --force
  // because q1.pdf did not exist yet, and --json comes last.
  EXPECT_EQ(qtool_argv(*converted),
            (std::vector<std::string>{"convert", (ws / "reports" / "q1.docx").string(), "--to", "pdf", "--out",
                                      (ws / "q1.pdf").string(), "--password", "pw", "--json"}));
  // The script writes the file named after --out. The next call depends on that file being there.
  EXPECT_TRUE(qtool_fs::exists(f.workspace / "q1.pdf"));
  // The same conversion without any `force` in the request: the tool adds the flag by itself once
  // the output is already there.
  auto again = f.write({{"action", "convert"}, {"file", "reports/q1.docx"}, {"to", "pdf"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(qtool_argv(*again).back(), "--json");
  const auto again_argv = qtool_argv(*again);
  EXPECT_EQ(again_argv[again_argv.size() - 2], "--force");  // rule A: it existed

  // Inline operations: compact JSON, the inline folder among the allowed roots, the file gone afterwards.
  auto applied = f.write({{"action", "docs_apply"}, {"file", "reports/q1.docx"},
                          {"ops", oxv::Json::array({{{"op", "setText"}, {"text", "a b"}}})}, {"track", true},
                          {"author", " Ann "}, {"password", "never"}});
  ASSERT_TRUE(applied) << applied.error().message;
  const auto argv = qtool_argv(*applied);
  // Guards the fixed index 4 and the `begin() + 5` below, which would run past the end of a
  // shorter list.
  ASSERT_GE(argv.size(), 5u);
  const qtool_fs::path inline_file = argv[4];
  EXPECT_EQ(inline_file.parent_path().filename(), "oxvantis-quillmark-inline");
  // The process id in the name keeps processes that share the folder from using each other's
  // inline files.
  EXPECT_TRUE(inline_file.filename().string().starts_with("docs-ops-" + std::to_string(::getpid()) + "-"));
  // The script read this text from the inline file during the call, so the file was complete
  // before the engine started. The next check shows that it is removed once the call has ended.
  EXPECT_EQ(applied->structured.at("inline"), R"([{"op":"setText","text":"a b"}])");
  EXPECT_FALSE(qtool_fs::exists(inline_file));
  // The author is trimmed, and the password is dropped because docs_apply does not forward it. No
  // --out appears, since the edit goes into the source file.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 5, argv.end()),
            (std::vector<std::string>{"--track", "--author", "Ann", "--json"}));
  EXPECT_NE(applied->structured.at("allowed_roots").get<std::string>().find("oxvantis-quillmark-inline"), std::string::npos);

  // render: the folder is made, scale written shortest, never --force.
  auto rendered = f.write({{"action", "render"}, {"file", "reports/q1.docx"}, {"out", "pages/a"}, {"page", 0},
                           {"scale", 2}, {"grid", true}});
  ASSERT_TRUE(rendered) << rendered.error().message;
  // The script writes nothing for render, so the folder can only have been made by the tool.
  EXPECT_TRUE(qtool_fs::is_directory(f.workspace / "pages" / "a"));
  const auto render_argv = qtool_argv(*rendered);
  // Page 0 is forwarded, not mistaken for an unset page. The scale is held as a floating-point
  // number, yet 2 is written as "2" and not "2.0".
  EXPECT_EQ(std::vector<std::string>(render_argv.begin() + 4, render_argv.end()),
            (std::vector<std::string>{"--page", "0", "--scale", "2", "--grid", "--json"}));
  EXPECT_EQ(qtool::scale_text(1.5), "1.5");
  // 0.1 has no exact binary form, so printing with a fixed high precision would show stray digits;
  // the text has to be the short one that reads back as the same number.
  EXPECT_EQ(qtool::scale_text(0.1), "0.1");

  // An engine failure reaches the model; the call's private folder, its inline file with it, is gone.
  auto failed = f.write({{"action", "merge"}, {"file", "book.xlsx"}, {"out", "--exit3"}, {"data", oxv::Json::object()}});
  ASSERT_FALSE(failed);
  EXPECT_FALSE(qtool_fs::exists(f.workspace / "--exit3"));
  // Looks for the per-call folders by prefix, since their full names are not known here. Cleanup
  // has to happen on the failure path as well as after success.
  for (const auto& entry : qtool_fs::directory_iterator(*oxv::fs::instance_private_dir())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("quillmark-write-")) << entry.path();
  }
}

// Two pieces of code must agree on the default output name: the one that chooses what to snapshot
// and the one that builds the engine's arguments. If they differed, the backup would cover a file
// other than the one overwritten.
TEST(QuillmarkTools, ConvertThroughALinkSnapshotsTheFileTheEngineWrites) {
  QtoolFixture f;
  qtool_fs::create_symlink(f.workspace / "reports" / "q1.docx", f.workspace / "alias.docx");
  qtool::QuillmarkWriteParams params;
  params.action = "convert";
  params.file = "alias.docx";
  params.to = "pdf";
  const auto target = qtool::pre_write_target(params, f.workspace, f.context.read_roots);
  ASSERT_TRUE(target);
  // The name comes from the file the link leads to: alias.docx resolves to q1.docx, which gives
  // q1.pdf and not alias.pdf.
  EXPECT_EQ(target->filename(), "q1.pdf");
  auto converted = f.write({{"action", "convert"}, {"file", "alias.docx"}, {"to", "pdf"}});
  ASSERT_TRUE(converted);
  EXPECT_EQ(qtool_fs::path(qtool_argv(*converted)[5]).filename(), "q1.pdf");
  // A dry run has no target, so the caller must take an empty result as nothing to snapshot, not
  // as an error.
  params.dry_run = true;
  EXPECT_FALSE(qtool::pre_write_target(params, f.workspace, f.context.read_roots));
  // The type depends on the extension alone, in any letter case; these files do not exist. A name
  // without an extension falls back to the generic binary type.
  EXPECT_EQ(qtool::quillmark_media_type("a/B.PDF"), "application/pdf");
  EXPECT_EQ(qtool::quillmark_media_type("a/b.htm"), "text/html");
  EXPECT_EQ(qtool::quillmark_media_type("a/b"), "application/octet-stream");
}


// Returns the session's journal entries in file order, one per line. It rereads the whole file on
// each call, so counts add up over a test. A malformed line makes `parse` throw and so fails the
// test.
std::vector<oxv::Json> qtool_journal(const oxv::testing::TempHome& home, const std::string& session) {
  std::vector<oxv::Json> entries;
  const std::string text =
      oxv::testing::read_file(home.app_home() / "office" / "backups" / "journals" / (session + ".jsonl"));
  std::size_t start = 0;
  // Empty lines are skipped and a missing final newline is accepted. For the six characters `{}`,
  // newline, newline, `{}`, start goes 0, 3, 4 and then 7: the line at 3 is empty, and the last
  // one ends at the text's size.
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) entries.push_back(oxv::Json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return entries;
}

// Follows the side records of write calls through one session. Journal entries, events and
// artifacts accumulate from step to step, so adding or moving a call changes the counts expected
// after it.
TEST(QuillmarkTools, WriteBookkeepingSnapshotsReportsAndRegisters) {
  QtoolFixture f;
  oxv::testing::RecordingApp app;
  // Gives the recorder the window "main", which the change event further down is expected to name
  // as its target.
  app.windows["main"] = {};
  auto services = std::make_shared<agent_records::ServiceRegistry>();
  // The test keeps its own shared pointer to the store, so it can list directly what the tool
  // registers through the service.
  auto store = std::make_shared<artifact_store::ArtifactStore>(f.home.app_home() / "office");
  ASSERT_TRUE(services->register_owned("service.artifacts", "host.shared-services", store));
  // The context gets a plain pointer to this local object, so `app` has to stay alive for as long
  // as write calls are made with this context.
  f.context.app = &app;
  f.context.services = services;
  auto project = office_store::office_project_attach(f.workspace.string());
  ASSERT_TRUE(project) << project.error();
  const std::string project_id = project->id;
  // Artifacts are filed under this project id; the last step clears it to show that registration
  // then stops.
  f.context.identity.project_id = project_id;
  auto session = office_store::office_session_create_for_agent(f.workspace.string(), std::nullopt, "agent", true, false,
                                                               office_store::default_session_agent_id());
  ASSERT_TRUE(session) << session.error();
  const std::string sid = session->id;
  // The same id names the journal file read back below and selects the session when artifacts are
  // listed.
  f.context.identity.session_id = sid;

  // A refused call still leaves its snapshot; a dry run none.
  ASSERT_FALSE(f.write({{"action", "docs_apply"}, {"file", "book.xlsx"}, {"ops", oxv::Json::object()}}));
  ASSERT_TRUE(f.write({{"action", "docs_apply"}, {"file", "book.xlsx"}, {"ops", oxv::Json::array()}, {"dry_run", true}}));
  auto journal = qtool_journal(f.home, sid);
  // Two calls, one entry: the refused call's snapshot. The dry run added nothing, and neither call
  // announced a file change.
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["tool_name"], "quillmark_write");
  EXPECT_TRUE(journal[0]["target_path"].get<std::string>().ends_with("book.xlsx"));
  EXPECT_TRUE(app.events("agent://file_change").empty());

  // A created output equal to the snapshot target: no created-file record; event and artifact follow.
  auto created = f.write({{"action", "merge"}, {"file", "book.xlsx"}, {"out", "out/m.xlsx"}, {"data", oxv::Json::object()}});
  ASSERT_TRUE(created) << created.error().message;
  journal = qtool_journal(f.home, sid);
  // One more entry, not two: the snapshot already covers this output path, and a created-file
  // record as well would list the same file twice.
  EXPECT_EQ(journal.size(), 2u);
  auto events = app.events("agent://file_change");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "main");
  EXPECT_EQ(events[0].payload["change"], "created");
  // The script writes "engine output": 6 letters, a space and 6 letters make 13 bytes. The event
  // therefore reports the size of the finished file.
  EXPECT_EQ(events[0].payload["bytes"], 13);
  EXPECT_EQ(events[0].payload["run_id"], "run-q");
  const auto listed = store->list(project_id, sid);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].media_type, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  // The location is stored relative to the workspace, not as the absolute path given to the
  // engine.
  EXPECT_EQ((*listed)[0].location.path, "out/m.xlsx");
  // The caller gets the same id the store holds, so the answer can be used to find the artifact.
  EXPECT_EQ(created->structured.at("artifact_id"), (*listed)[0].artifact_id);

  // A dry run with `out` has no snapshot target, so the new file gets a created-file record.
  ASSERT_TRUE(f.write({{"action", "sheet_apply"}, {"file", "book.xlsx"}, {"cells", oxv::Json::array()},
                       {"out", "dry.xlsx"}, {"dry_run", true}}));
  journal = qtool_journal(f.home, sid);
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_TRUE(journal[2]["target_path"].get<std::string>().ends_with("dry.xlsx"));

  // An array answer stays an array; a text answer gets "artifact_id" as its last key.
  auto listed_answer = f.write({{"action", "convert"}, {"file", "book.xlsx"}, {"to", "list"}});
  ASSERT_TRUE(listed_answer);
  EXPECT_EQ(listed_answer->structured, oxv::Json::array({1, 2}));
  // The output's .txt ending makes the script answer with bare text, which is not JSON; the tool
  // wraps it in an object under "text", where an id can be added.
  auto text_answer = f.write({{"action", "convert"}, {"file", "book.xlsx"}, {"to", "txt"}, {"out", "t.txt"}});
  ASSERT_TRUE(text_answer);
  EXPECT_EQ(text_answer->structured.at("text"), "plain words");
  // The JSON type keeps insertion order, so the element before `end()` is the key added last.
  EXPECT_EQ(std::prev(text_answer->structured.end()).key(), "artifact_id");
  // The count covers the session so far, including the workbook registered by the merge above.
  EXPECT_EQ(store->list(project_id, sid)->size(), 3u);

  // Modified output: "modified", and without a project no artifact.
  f.context.identity.project_id.reset();
  // Repeats the earlier text conversion. The t.txt left by that call is what turns the reported
  // change from "created" into "modified".
  auto modified = f.write({{"action", "convert"}, {"file", "book.xlsx"}, {"to", "txt"}, {"out", "t.txt"}});
  ASSERT_TRUE(modified);
  EXPECT_FALSE(modified->structured.contains("artifact_id"));
  // Earlier events are still in the recorder, so the newest one is taken from the back. It is sent
  // even though the call has no project.
  EXPECT_EQ(app.events("agent://file_change").back().payload["change"], "modified");
}

}  // namespace
