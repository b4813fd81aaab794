/*
 * Checks how a template contract is derived: the fields of a good one, the order of refusals, and
 * the errors for bad slide records and bad paths. The fixture puts a small real file in a
 * temporary home for the code to hash, while a stub probe supplies the slide record, so a case can
 * spoil one input and leave the rest intact. Errors are compared as whole strings, so both the
 * code before the colon and the message after it are fixed here.
 */
#include "pptx_gen/template_contract/derive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>

#include "support/temp_home.h"
#include "pptx-core/pptx_gen/template_contract/contract_test_support.h"

namespace {

using namespace contract_test;
using pptx_gen::template_contract::derive_with_probe;
using pptx_gen::template_contract::instruction_basis;

struct DeriveFixture : ::testing::Test {
  oxv::testing::TempHome home;
  // Must stay below home: members are initialised in declaration order and this one reads
  // home.root().
  std::filesystem::path file = home.root() / "deck.pptx";
  // The expected sha256 below is the digest of exactly these bytes. Each test gets a new fixture,
  // so a test that overwrites the file does not disturb the others.
  void SetUp() override { write_file(file, "template bytes"); }
};

TEST_F(DeriveFixture, ContractOfAFiveSlideTemplate) {
  // The two page limits differ and the locked pages are out of order on purpose: max_pages must
  // come out as 12, not 20, and {4, 3} as [3,4].
  oxv::Json request = {{"template", {{"path", file.string()}, {"mode", "clone"}}},
                       {"page_budget", 12},
                       {"max_page_count", 20},
                       {"template_contract_policy", {{"locked_source_pages", {4, 3}}}}};
  auto contract = derive_with_probe(file.string(), request, probe_of(five_slide_profile()));
  ASSERT_TRUE(contract) << contract.error();
  const oxv::Json& c = *contract;
  EXPECT_EQ(c["schema"], "oxvantis.template_contract.v1");
  // The contract stores the resolved path, so the expectation resolves it too; otherwise a
  // temporary directory reached through a symlink would fail the comparison.
  EXPECT_EQ(c["source"]["path"], std::filesystem::canonical(file).string());
  // sha256 of "template bytes", from Python's hashlib.
  EXPECT_EQ(c["source"]["sha256"], "af87c13fd1284f11c7b98712bd965e247b84c534e81aa1c8a15296bf68ee89b7");
  EXPECT_EQ(c["source"]["slide_count"], 5);
  EXPECT_EQ(c["mode"], "clone");
  EXPECT_EQ(c["enforced"], true);
  EXPECT_EQ(c["policy"]["max_pages"], 12);
  EXPECT_EQ(oxv::json::compact(c["policy"]["locked_source_pages"]), "[3,4]");
  // Comparing vectors fixes the order of the keys as well as their names, so a field added to the
  // contract has to be added here in its place.
  std::vector<std::string> keys;
  for (auto& [k, v] : c.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "origin", "source", "mode", "enforced", "policy", "source_pages",
                                            "protected_pages", "template_requirements", "probe_partial_fields",
                                            "semantic_verified", "source_authenticity_verified",
                                            "instruction_extraction", "limits"}));
  // Cover, agenda, closing and the two locked content pages are protected; the cover's text may change.
  ASSERT_EQ(c["protected_pages"].size(), 5u);
  EXPECT_EQ(c["protected_pages"][0]["text_unchanged"], false);
  EXPECT_EQ(c["protected_pages"][1]["text_unchanged"], true);
  // Index 2 is source slide 3, a content page that is protected only because the request locks it.
  EXPECT_EQ(c["protected_pages"][2]["explicitly_locked"], true);
  EXPECT_EQ(c["source_pages"][2]["body_fill_supported"], true);
  const oxv::Json& reqs = c["template_requirements"];
  // Slide 3 gives one requirement from its prompt slot and slide 4 one from the first line of its
  // notes. The second note line, "short", and the titles give none.
  ASSERT_EQ(reqs.size(), 2u);
  // The validate tests hold the same two ids as kPromptId and kNotesId, so a change in how ids are
  // made, or in the text or hashes of slides 3 and 4, has to be carried over there.
  EXPECT_EQ(reqs[0]["id"], "tplreq-3-d1bb8721ff9a3685cd8de240a037e183cc21ae5c41a92803f0b5d6e9ec05d7a5");
  EXPECT_EQ(reqs[0]["extraction_basis"], "instruction_text_marker");
  EXPECT_EQ(reqs[1]["id"], "tplreq-4-8716efcbfa9c9e363f56601602083024d1f5489c12f5c2a13b64fd8c92bd6433");
  EXPECT_EQ(reqs[1]["slot_key"], "@notes/line:1");
  EXPECT_EQ(reqs[1]["extraction_basis"], "instruction_note_line");

  // Equal input must give byte-identical output, with nothing in it that depends on the run. The
  // validate tests rely on this when they compare a report's contract with one derived again.
  auto again = derive_with_probe(file.string(), request, probe_of(five_slide_profile()));
  ASSERT_TRUE(again);
  EXPECT_EQ(oxv::json::compact(*again), oxv::json::compact(c));
}

TEST(TemplateContractIds, KnownAnswersFromHashlib) {
  // Key, text and basis equal those of slide 4's note prompt; only the page number and the page
  // hash differ, and the digest comes out different.
  auto r = pptx_gen::template_contract::requirement_record(2, std::string(64, 'b'), "@notes/line:1",
                                                           "Why this project matters now", "instruction_note_line");
  EXPECT_EQ(r["id"], "tplreq-2-c88182ea03e29edce8ce39236cc273f969ca705bfd2f2d7eb6e6107cf9abd092");
}

TEST(TemplateContractBasis, SlotsThatReadAsPrompts) {
  // The first three cases share a table. In row 2 the cell basis wins although the text also has a
  // marker, in row 1 the text marker decides, and the bare three-character request gives nothing
  // even in row 2. Shape names match in either letter case.
  struct Case {
    oxv::Json slot;
    std::optional<std::string> basis;
  } cases[] = {
      {slot("@a", "请列出三项主要风险点", "Table 1", {{"row", 2}, {"column", 2}}), "instruction_table_body_cell"},
      {slot("@a", "请列出三项主要风险点", "Table 1", {{"row", 1}, {"column", 2}}), "instruction_text_marker"},
      {slot("@a", "请列出", "Table 1", {{"row", 2}, {"column", 2}}), std::nullopt},
      {slot("@a", "Anything at all here", "写作提示 1"), "instruction_shape_name"},
      {slot("@a", "Anything at all here", "Body PROMPT"), "instruction_shape_name"},
      {slot("@a", "  1234567  "), std::nullopt},
      {slot("@a", "Market overview"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(instruction_basis(c.slot), c.basis) << c.slot.dump();
}

TEST_F(DeriveFixture, RefusalsInOrder) {
  const auto profile = five_slide_profile();
  // Turns a result into one string, "ok" or the error, so that each case is one comparison. The
  // probe record is good throughout; only the request varies.
  auto with = [&](oxv::Json request) {
    auto r = derive_with_probe(file.string(), request, probe_of(profile));
    return r ? std::string("ok") : r.error();
  };
  const oxv::Json clone = {{"mode", "clone"}};
  // The mode has to be given here because without it the request counts as brand, where the same
  // page_count of 0 goes unread.
  EXPECT_EQ(with({{"template", clone}, {"page_count", 0}}), "template_contract_page_limit: page_count 必须为正整数");
  EXPECT_EQ(with({{"page_count", 0}}), "ok");  // brand: no page limits read
  EXPECT_EQ(with({{"template", {{"mode", "fancy"}}}}), "template_contract_mode: template.mode 必须为 clone、brand 或 strict");
  EXPECT_EQ(with({{"template", {{"mode", "STRICT"}}}}), "ok");
  // With nothing locked, slides 1, 2 and 5 are protected, so a limit of 3 just fits and a limit of
  // 2 is refused.
  EXPECT_EQ(with({{"template", clone}, {"page_count", 3}}), "ok");
  EXPECT_EQ(with({{"template", clone}, {"page_count", 2}}),
            "template_contract_protected_budget: 必须保留 3 个封面/目录/章节/结束或锁定页，超过页数上限 2；需要明确调整用户约束");
  // Source pages count from 1, so 0 and 6 both fall outside a five-slide template. These requests
  // name no mode, which shows that locked pages are checked in brand mode too.
  EXPECT_EQ(with({{"template_contract_policy", {{"locked_source_pages", {0}}}}}),
            "template_contract_locked_pages: 锁定源页码越界");
  EXPECT_EQ(with({{"template_contract_policy", {{"locked_source_pages", {6}}}}}),
            "template_contract_locked_pages: 锁定源页码越界");
  EXPECT_EQ(with({{"template_contract_policy", {{"locked_source_pages", {3, 3}}}}}),
            "template_contract_locked_pages: 锁定源页码不能重复");
  EXPECT_EQ(with({{"template_contract_policy", {{"locked_source_pages", 3}}}}),
            "template_contract_locked_pages: locked_source_pages 必须为源页码数组");
}

TEST_F(DeriveFixture, ProbeRecordsThatCannotBeTrusted) {
  auto with_profile = [&](oxv::Json profile) {
    // The empty request sets no limits or locks, which leaves the probe record as the only
    // possible cause of a refusal.
    auto r = derive_with_probe(file.string(), oxv::Json::object(), probe_of(std::move(profile)));
    return r ? std::string("ok") : r.error();
  };
  oxv::Json p = five_slide_profile();
  // The indices now run 1, 3, 3, 4, 5; they have to count up from 1 without a gap.
  p["source_slides"][1]["source_index"] = 3;
  EXPECT_EQ(with_profile(p), "template_contract_probe_invalid: 源页码不连续");
  p = five_slide_profile();
  p["source_slides"][0]["xml_sha256"] = "abc";
  EXPECT_EQ(with_profile(p), "template_contract_probe_invalid: 源页 XML SHA 缺失");
  p = five_slide_profile();
  p["source_slides"][0]["text_slots"] = nullptr;
  EXPECT_EQ(with_profile(p), "template_contract_probe_invalid: 文本槽数组缺失");
  p = five_slide_profile();
  p["source_slides"][0]["text_slots"][0]["replacement_key"] = "s1:title";
  EXPECT_EQ(with_profile(p), "template_contract_probe_invalid: 文本槽无稳定替换键");
  p = five_slide_profile();
  p["source_slides"][1]["text_slots"][1]["replacement_key"] = "@s2:title";
  EXPECT_EQ(with_profile(p), "template_contract_probe_invalid: 文本槽替换键重复");
  p = five_slide_profile();
  p["source_slides"][1]["text_slots"][0]["replacement_key"] = "@s1:title";  // the same key on another slide
  EXPECT_EQ(with_profile(p), "ok");
  p = five_slide_profile();
  p["source_slides"] = oxv::Json::array();
  EXPECT_EQ(with_profile(p), "template_contract_source_count: 源模板必须包含 1..500 页");
  // p still holds the empty list of the case before. A missing list is an invalid record, while an
  // empty one is a wrong slide count.
  p.erase("source_slides");
  EXPECT_EQ(with_profile(p), "template_contract_probe_invalid: 无源页数组");
  auto failing = [](const std::filesystem::path&) -> oxv::Result<oxv::Json> { return oxv::fail("no slides"); };
  auto r = derive_with_probe(file.string(), oxv::Json::object(), failing);
  EXPECT_EQ(r.error(), "template_contract_probe_failed: no slides");
  // The file changes while the probe reads it.
  auto changing = [&](const std::filesystem::path& path) -> oxv::Result<oxv::Json> {
    // The record returned afterwards is a good one, so only a second look at the file after the
    // probe can find the change.
    write_file(path, "other bytes");
    return five_slide_profile();
  };
  r = derive_with_probe(file.string(), oxv::Json::object(), changing);
  EXPECT_EQ(r.error(), "template_contract_source_changed: 模板在读取期间发生变化");
}

TEST_F(DeriveFixture, TemplatePathsThatAreNotTemplates) {
  // The stub ignores the path it is given, so the outcomes below come from the path checks alone,
  // and a one-byte file is enough to pass.
  const auto probe = probe_of(five_slide_profile());
  auto error_for = [&](const std::filesystem::path& path) {
    auto r = derive_with_probe(path.string(), oxv::Json::object(), probe);
    return r ? std::string("ok") : r.error();
  };
  // A .potx is a template package like a .pptx, in either case; other presentations are not.
  for (const char* name : {"deck.potx", "UPPER.PPTX", "UPPER.POTX"}) {
    write_file(home.root() / name, "x");
    EXPECT_EQ(error_for(home.root() / name), "ok") << name;
  }
  for (const char* name : {"deck.ppt", "deck.ppsx", "deck.potx.bak"}) {
    write_file(home.root() / name, "x");
    EXPECT_EQ(error_for(home.root() / name), "template_contract_source_path: 模板必须为 .pptx / .potx") << name;
  }
  EXPECT_EQ(error_for(home.root() / "missing.pptx"), "template_contract_source_path: No such file or directory");
  // The name passes the extension check, so the refusal has to come from the file type.
  std::filesystem::create_directory(home.root() / "folder.pptx");
  EXPECT_EQ(error_for(home.root() / "folder.pptx"), "template_contract_source_bound: 模板必须为不超过 128 MiB 的普通文件");
  // A FIFO is refused at once instead of blocking the run on an open without a writer.
  const auto fifo = home.root() / "x.pptx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The async policy is needed: a deferred call would not start before get(), and wait_for would
  // then report deferred instead of ready.
  auto pending = std::async(std::launch::async, [&] { return error_for(fifo); });
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(pending.get(), "template_contract_source_bound: 模板必须为不超过 128 MiB 的普通文件");
}

}  // namespace
