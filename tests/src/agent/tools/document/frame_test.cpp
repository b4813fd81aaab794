/*
 * Checks what the document tools share: decoding the path argument, reading a file from the
 * allowed roots, limiting the size of a result, and describing the tools to the model. The file
 * tests build real files, links and a pipe in a temporary workspace and read them through the
 * fixture's context. The limit tests work at the exact boundary, with one result that just fits
 * and one that is a single character too long. The last test compares the tool list with the
 * built-in table and pins its order, names and schemas.
 */
#include "agent/tools/document/frame.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "agent/tools/document/document_tools.h"
#include "agent/builtin_tools.h"
#include "common/text.h"
#include "support/test_files.h"
#include "support/tool_workspace.h"

namespace doc_tools = agent::tools::document;
namespace fs = std::filesystem;
using oxv::Json;

class DocumentFrame : public ::testing::Test, public oxv::testing::ToolWorkspace {
 protected:
  // Folds success and failure into one string, so a test can compare either with a plain text. The
  // message is returned whole, with the path in it.
  std::string read_error(const std::string& path) {
    auto input = doc_tools::read_document_input(context, path);
    return input ? std::string("ok") : input.error().message;
  }
};

TEST_F(DocumentFrame, ParsesPathParams) {
  // An unknown key beside path is ignored, whereas an extra element in the array form below is an
  // error.
  EXPECT_EQ(doc_tools::parse_path_params(Json{{"path", "a.docx"}, {"other", 1}})->path, "a.docx");
  EXPECT_EQ(doc_tools::parse_path_params(Json::array({"b.docx"}))->path, "b.docx");
  EXPECT_EQ(doc_tools::parse_path_params(Json::object()).error().message, "参数无效：missing field `path`");
  EXPECT_TRUE(doc_tools::parse_path_params(Json::array({"a", "b"})).error().message.starts_with("参数无效：invalid length 2"));
  EXPECT_TRUE(doc_tools::parse_path_params(Json{{"path", 3}}).error().message.starts_with("参数无效：invalid type"));
  // A bare string is neither of the two accepted forms, even though it could be read as a path.
  EXPECT_TRUE(doc_tools::parse_path_params(Json("a")).error().message.starts_with("参数无效："));
}

TEST_F(DocumentFrame, ReadsInsideTheRootsWithLimits) {
  oxv::testing::write_file(ws / "a.txt", "hello");
  auto input = doc_tools::read_document_input(context, "a.txt");
  ASSERT_TRUE(input);
  // The SHA-256 of the five bytes written above, in lower-case hex.
  EXPECT_EQ(input->sha256, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(document_readers::source_json(*input), (Json{{"path", (ws / "a.txt").string()}, {"sha256", input->sha256}, {"size_bytes", 5},
                                            {"read_only", true}}));

  // A link inside the workspace reads its target, and names it.
  fs::create_directories(ws / "sub");
  oxv::testing::write_file(ws / "sub" / "t.txt", "t");
  fs::create_symlink(ws / "sub" / "t.txt", ws / "link.txt");
  EXPECT_EQ(doc_tools::read_document_input(context, "link.txt")->path, ws / "sub" / "t.txt");
  oxv::testing::write_file(root / "outside.txt", "o");
  fs::create_symlink(root / "outside.txt", ws / "out.txt");
  // The link itself lies in the workspace, so this is refused because of where it leads. The
  // message repeats the path as the caller gave it, not the target.
  EXPECT_TRUE(read_error("out.txt").starts_with("路径超出允许范围，已拒绝：out.txt")) << read_error("out.txt");
  context.read_roots = {root / "refs"};
  fs::create_directories(root / "refs");
  oxv::testing::write_file(root / "refs" / "r.txt", "r");
  // The same kind of file outside the workspace becomes readable by absolute path once its folder
  // is among the read roots.
  EXPECT_EQ(read_error((root / "refs" / "r.txt").string()), "ok");

  EXPECT_EQ(read_error("."), "document_input_not_file: 不是普通文件：" + ws.string());
  EXPECT_EQ(read_error("sub"), "document_input_not_file: 不是普通文件：" + (ws / "sub").string());
  // Opening a pipe for reading normally blocks until a writer comes, and there is none here. The
  // reader has to refuse it by file type, or this test would hang.
  ASSERT_EQ(::mkfifo((ws / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_error("fifo"), "document_input_not_file: 不是普通文件：" + (ws / "fifo").string());
  // An empty path has its own message and is not taken as the workspace folder, which is what "."
  // gives above.
  EXPECT_EQ(read_error(""), "path 不能为空");

  // Exactly 128 MiB is read; one byte more is refused before reading (sparse files, nothing written).
  for (const auto& [size, expected] : {std::pair<off_t, std::string>{134217728, "ok"},
                                       {134217729, "document_input_too_large: 输入超过 128 MiB：134217729 bytes"}}) {
    // The name is used for both sizes. O_TRUNC empties the file first, and ftruncate then extends
    // it with a hole: 128 * 1024 * 1024 = 134217728 bytes, then one more.
    const int fd = ::open((ws / "big.bin").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    EXPECT_EQ(read_error("big.bin"), expected);
  }
}

TEST_F(DocumentFrame, OutputLimit) {
  // {"a":"…"} is 8 characters around the text.
  auto sized = [](std::size_t chars) { return Json{{"a", std::string(chars - 8, 'x')}}; };
  // A result of exactly 5,000,000 characters passes unchanged, so the limit is inclusive.
  auto out = document_readers::apply_output_limit(sized(5'000'000), {});
  EXPECT_EQ(oxv::text::char_count(oxv::json::compact(out.structured)), 5'000'000u);
  out = document_readers::apply_output_limit(sized(5'000'001), {agent_records::tool::TextBlock{"kept?"}});
  // An oversized result is replaced as a whole by this error object, not cut short, and its blocks
  // are dropped too.
  EXPECT_EQ(out.structured, Json::parse(R"({"ok":false,"error":"document_output_limit","message":"结果在最终序列化时超过 5M 字符，已拒绝返回超限内容","truncated":true,"limit_chars":5000000})"));
  EXPECT_TRUE(out.blocks.empty());
  // This file block counts as 128 characters. Here 4,999,872 + 128 = 5,000,000 just fits; the next
  // call has one character more and is refused.
  out = document_readers::apply_output_limit(sized(5'000'000 - 128), {agent_records::tool::FileBlock{"", "image/png", std::nullopt}});
  EXPECT_EQ(out.blocks.size(), 1u);
  out = document_readers::apply_output_limit(sized(5'000'000 - 127), {agent_records::tool::FileBlock{"", "image/png", std::nullopt}});
  EXPECT_EQ(out.structured["error"], "document_output_limit");
  // Characters, not bytes.
  out = document_readers::apply_output_limit(Json{{"a", "中"}}, {agent_records::tool::TextBlock{std::string(4'999'991, 'x')}});
  // The object {"a":"中"} has 9 characters, and 9 + 4,999,991 = 5,000,000. In bytes it would be 11,
  // which would put the total two over the limit.
  EXPECT_EQ(out.blocks.size(), 1u);
}

// The limit is measured without writing the result: every kind of value must count as the compact
// writer writes it (escapes, characters rather than bytes, invalid UTF-8 as it is repaired, number forms).
TEST_F(DocumentFrame, OutputLimitCountsEveryValueAsWritten) {
  // These cover the cases where the length is easy to get wrong: the longest integers, fractions
  // and exponents, NaN, empty containers, escaped control characters, characters of several bytes,
  // broken UTF-8 in values and in keys, and nesting.
  const Json values[] = {
      Json(nullptr), Json(true), Json(false), Json(0), Json(-1), Json(INT64_MIN), Json(UINT64_MAX), Json(0.1),
      Json(-3.5), Json(1e20), Json(5.0), Json(std::nan("")), Json::array(), Json::object(),
      Json("q\"b\\s\b\f\n\r\t\x01\x1f\x7f"), Json("中文 ☃ 😀"), Json("bad \xff\xfe\xc3 end"),
      Json{{"k\"\n", Json::array({Json::object(), Json::array(), 1, "中"})}, {"\xe2\x82", {{"x", -0.25}}}},
      Json::array({Json::array({Json::array()}), Json{{"", ""}}})};
  for (const Json& value : values) {
    // The compact writer's own output is the reference. For null it is 4 characters, so the
    // padding becomes 5,000,000 - 4 - 5 = 4,999,991.
    const std::size_t chars = oxv::text::char_count(oxv::json::compact(value));
    // ["…" the value, then a string that brings the whole to the limit ]: [v,"xx…"] is chars + pad + 5.
    const std::size_t pad = 5'000'000 - chars - 5;
    // The two calls catch errors in both directions. If the value is counted one too long, this
    // one is refused; if it is counted one too short, the call with pad + 1 slips through.
    auto out = document_readers::apply_output_limit(Json::array({value, std::string(pad, 'x')}), {});
    // An array means the result came back as it was, since the replacement is an object.
    EXPECT_TRUE(out.structured.is_array()) << oxv::json::compact(value);
    out = document_readers::apply_output_limit(Json::array({value, std::string(pad + 1, 'x')}), {});
    EXPECT_TRUE(out.structured.is_object() && out.structured["error"] == "document_output_limit")
        << oxv::json::compact(value);
  }
}

TEST(DocumentTools, DescriptorsFollowTheBuiltInTable) {
  const auto tools = doc_tools::document_tools();
  std::vector<std::string> names;
  for (const auto& tool : tools) {
    names.push_back(tool->name());
    const Json d = tool->descriptor().to_json();
    EXPECT_EQ(d["danger"], "safe_read") << d;
    EXPECT_EQ(d["permissions"], Json::array({"workspace_read"}));
    EXPECT_EQ(d["provider_module_id"], "com.oxvantis.core.desktop");
    EXPECT_EQ(d["supports_progress"], false);
    EXPECT_EQ(d["supports_cancel"], false);
    EXPECT_EQ(d["output_schema"], Json::object());
    // The lookup gives null for a name that is not in the table, so each tool listed here must
    // have a row there.
    const auto* row = agent::tool::find_builtin_tool(tool->name());
    ASSERT_TRUE(row) << tool->name();
    EXPECT_EQ(tool->danger(), agent::tool::Danger::safe);
    // A default-constructed value: these tools ask for nothing extra before they may run.
    EXPECT_EQ(tool->allow_requirements(), agent::tool::AllowRequirements{});
  }
  // The order matters as well as the names, because the checks below pick tools by index.
  EXPECT_EQ(names, (std::vector<std::string>{"document_inspect", "word_extract", "doc_to_outline", "spreadsheet_inspect",
                                             "spreadsheet_extract", "image_inspect_local"}));
  EXPECT_EQ(tools[1]->capabilities(), (std::vector<std::string>{"documents", "word_extraction"}));
  EXPECT_EQ(tools[2]->capabilities(), (std::vector<std::string>{"documents", "ppt_outline"}));
  EXPECT_EQ(tools[4]->capabilities(), (std::vector<std::string>{"spreadsheets", "spreadsheet_extraction"}));
  EXPECT_EQ(tools[5]->capabilities(), (std::vector<std::string>{"images", "local_image_metadata"}));
  EXPECT_EQ(tools[5]->description(),
            "纯本地只读读取 PNG/JPEG/WebP 的格式、MIME、尺寸、像素数、宽高比、文件大小和 SHA-256 元数据，不调用网络或模型。");
  std::vector<std::string> keys;
  const Json schema = tools[5]->params_schema();  // items() must not outlive the value it walks
  for (const auto& [key, value] : schema.items()) keys.push_back(key);
  // The keys come out in the order they were written, not sorted, so the schema text sent to the
  // model is stable.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "additionalProperties", "properties", "required"}));
  // Here the temporary schema may be indexed directly, because it lives until the end of the full
  // expression.
  EXPECT_EQ(oxv::json::compact(tools[5]->params_schema()["properties"]),
            R"({"path":{"type":"string","minLength":1,"description":"PNG/JPEG/WebP 的工作区相对路径或会话只读参考资料绝对路径"}})");
  // Only path is required; sheet and range may be left out, but an empty string is ruled out by
  // minLength.
  EXPECT_EQ(oxv::json::compact(tools[4]->params_schema()),
            R"({"type":"object","additionalProperties":false,"properties":{"path":{"type":"string","minLength":1},)"
            R"("sheet":{"type":"string","minLength":1,"description":"可选工作表名"},"range":{"type":"string","minLength":1,)"
            R"("description":"可选 A1 范围，如 A1:F200 或 'Data 2026'!A1:F200"}},"required":["path"]})");
}
