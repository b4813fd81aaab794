// The page locator over real page trees: pages under intermediate nodes, mixed trees, "/Kids" cycles and
// deep chains; and pages that list one large deflated stream many times, or share it, checked once,
// within the file's inflate budget and stopping on a cancel while the stream is inflated and decoded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report_writer/claim_verify.h"
#include "support/page_tree_pdfs.h"

namespace {

namespace rw = report_writer;
using page_tree_pdfs::page_text;

rw::ReportSpec pt_spec(const std::vector<std::pair<uint64_t, std::string>>& claims) {
  rw::ReportSpec spec;
  spec.title = "t";
  spec.sources["s"] = rw::SourceRef{.path = "r.pdf", .sha256 = "", .kind = std::nullopt};
  for (std::size_t i = 0; i < claims.size(); ++i) {
    rw::Claim claim;
    claim.id = "c" + std::to_string(i + 1);
    claim.statement = "statement";
    claim.source = "s";
    claim.locator = rw::ClaimLocator{rw::ClaimLocator::Page{claims[i].first}};
    claim.source_text = claims[i].second;
    spec.claims.push_back(std::move(claim));
  }
  return spec;
}

// The outcome of one claim: "ok" or its failure without the claim id.
std::string pt_one(const std::string& pdf, uint64_t page, const std::string& quote) {
  const auto out = rw::verify_all_claims(pt_spec({{page, quote}}), rw::SourceBytes{{"s", pdf}});
  if (!out) return "error: " + out.error();
  if (out->verified_claims == 1) return "ok";
  return out->failed_claims.empty() ? "<no failure>" : out->failed_claims.front().reason;
}

std::string pt_not_found(uint64_t page) { return fmt::format("在 s 的定位符 第{}页 处未找到引用文本", page); }
std::string pt_out_of_range(uint64_t page, std::size_t count) {
  return fmt::format("report_locator_out_of_range: 第{}页不存在（共 {} 页）", page, count);
}

// A chain of `depth` nested nodes with one page at its bottom, beside one page right under the root.
std::string pt_deep_chain(std::size_t depth) {
  return "[P " + std::string(depth, '[') + "P" + std::string(depth, ']') + "]";
}

}  // namespace

TEST(ClaimVerifyPageTree, PagesAreNumberedThroughTheWholeTree) {
  const std::string nested = page_tree_pdfs::tree_pdf("[[P P P P] [P P P P] [P P P P]]");
  // Leaf pages and intermediate nodes side by side under the root, one node two levels deep.
  const std::string mixed = page_tree_pdfs::tree_pdf("[P [P P P] P [[P P] P]]");
  // A node whose kids lead back to the root and to itself: each node is read once.
  const std::string cycle = page_tree_pdfs::tree_pdf("[[P P R] [P @ R]]");
  const std::string deep = page_tree_pdfs::tree_pdf(pt_deep_chain(200));
  const struct {
    const std::string* pdf;
    uint64_t page;
    std::string quote;
    std::string want;
  } cases[] = {
      {&nested, 7, page_text(7), "ok"},
      {&nested, 12, page_text(12), "ok"},
      {&nested, 1, page_text(1), "ok"},
      {&nested, 3, page_text(5), pt_not_found(3)},  // a page-5 quote cited as page 3
      {&nested, 5, page_text(5), "ok"},
      {&nested, 13, "", pt_out_of_range(13, 12)},
      {&mixed, 1, page_text(1), "ok"},
      {&mixed, 4, page_text(4), "ok"},
      {&mixed, 5, page_text(5), "ok"},
      {&mixed, 8, page_text(8), "ok"},
      {&mixed, 2, page_text(5), pt_not_found(2)},
      {&mixed, 9, "", pt_out_of_range(9, 8)},
      {&cycle, 3, page_text(3), "ok"},
      {&cycle, 2, page_text(2), "ok"},
      {&cycle, 4, "", pt_out_of_range(4, 3)},
      // Below the depth bound nothing is read; the shallow page still counts.
      {&deep, 1, page_text(1), "ok"},
      {&deep, 2, "", pt_out_of_range(2, 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pt_one(*c.pdf, c.page, c.quote), c.want) << "page " << c.page << " quote " << c.quote;
  }

  const auto texts = rw::pdf_page_texts(nested);
  ASSERT_TRUE(texts) << texts.error();
  ASSERT_EQ(texts->size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) EXPECT_NE((*texts)[i].find(page_text(i + 1)), std::string::npos) << i;
}

TEST(ClaimVerifyPageTree, ARepeatedOrSharedStreamIsReadOnce) {
  // A stream listed three times on a page, and the same stream on a second page.
  const std::string small = page_tree_pdfs::shared_stream_pdf(2, 3, 300, "the tail");
  const auto texts = rw::pdf_page_texts(small);
  ASSERT_TRUE(texts) << texts.error();
  ASSERT_EQ(texts->size(), 2u);
  for (const std::string& text : *texts) {
    const std::size_t at = text.find("the tail");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find("the tail", at + 1), std::string::npos) << "the stream's text stands once on its page";
  }

  // One page listing one 8 MiB stream 100 times: one decoding, one copy of its text.
  const std::string listed = page_tree_pdfs::shared_stream_pdf(1, 100, std::size_t{8} << 20, "the needle");
  EXPECT_LT(listed.size(), std::size_t{64} << 10);
  const auto one = rw::verify_all_claims(pt_spec({{1, "the needle"}, {1, "aaaa the needle"}}), rw::SourceBytes{{"s", listed}});
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->verified_claims, 2u);
  EXPECT_TRUE(one->failures.empty()) << one->failures.front();
  const auto pages = rw::pdf_page_texts(listed);
  ASSERT_TRUE(pages) << pages.error();
  ASSERT_EQ(pages->size(), 1u);
  EXPECT_LT(pages->front().size(), std::size_t{9} << 20);

  // Twenty pages sharing the stream: what their texts hold together is charged to the file's budget, so
  // the later pages fail with the budget's error instead of each holding another copy.
  const std::string shared = page_tree_pdfs::shared_stream_pdf(20, 1, std::size_t{8} << 20, "the needle");
  std::vector<std::pair<uint64_t, std::string>> claims;
  for (uint64_t page = 1; page <= 20; ++page) claims.emplace_back(page, "the needle");
  const auto all = rw::verify_all_claims(pt_spec(claims), rw::SourceBytes{{"s", shared}});
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->total_claims, 20u);
  EXPECT_GE(all->verified_claims, 1u);
  ASSERT_FALSE(all->failed_claims.empty());
  EXPECT_EQ(all->verified_claims + all->failed_claims.size(), 20u);
  for (const auto& failed : all->failed_claims)
    EXPECT_EQ(failed.reason, "report_pdf_too_large: PDF 解压与解码内容超过 256 MiB 上限") << failed.claim_id;
  EXPECT_EQ(all->failed_claims.back().claim_id, "c20");
}

TEST(ClaimVerifyPageTree, CancelIsSeenWhileOneStreamIsInflatedAndDecoded) {
  const std::string listed = page_tree_pdfs::shared_stream_pdf(1, 100, std::size_t{8} << 20, "the needle");
  // Between claims the check is asked a handful of times; inflating and decoding 8 MiB asks it dozens of
  // times more, so a cancel that comes on the twentieth question comes while the one claim is read.
  int asked = 0;
  rw::VerifyBounds bounds;
  bounds.cancelled = [&asked] { return ++asked > 20; };
  const auto out = rw::verify_all_claims(pt_spec({{1, "the needle"}}), rw::SourceBytes{{"s", listed}}, bounds);
  ASSERT_FALSE(out) << "verified " << out->verified_claims;
  EXPECT_EQ(out.error(), rw::kVerificationCancelled);

  // A past deadline ends the pass with the budget's text.
  rw::VerifyBounds late;
  late.deadline = std::chrono::steady_clock::now();
  const auto timed = rw::verify_all_claims(pt_spec({{1, "the needle"}}), rw::SourceBytes{{"s", listed}}, late);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error(), rw::kVerificationTimedOutText);
}
