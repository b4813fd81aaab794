// Compaction records: trimming and cutting on put, and the cases that read as none.
#include "office_store/compaction.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "office_store/store.h"
#include "support/temp_home.h"

namespace {

TEST(OfficeCompaction, PutTrimsAndCutsGetSkipsBlankAndBroken) {
  oxv::testing::TempHome home;
  EXPECT_FALSE(office_store::office_compaction_get("ses_a"));
  std::string summary;
  // Each of these characters takes three bytes in UTF-8, so the text is 6000 bytes long.
  for (int i = 0; i < 2000; ++i) summary += "要";
  ASSERT_TRUE(office_store::office_compaction_put("ses_a", "\n\n" + summary + "\n", 7));
  auto got = office_store::office_compaction_get("ses_a");
  ASSERT_TRUE(got);
  // The cut keeps 1800 characters, here 5400 bytes. Trimming has to come first, or the two leading
  // newlines would use up part of that allowance.
  EXPECT_EQ(got->text, summary.substr(0, 1800 * 3));
  EXPECT_EQ(got->covered_total, 7u);
  EXPECT_GT(got->updated, 0u);

  ASSERT_TRUE(office_store::office_compaction_put("ses_a", "   ", 1));
  // A blank summary is still written; it is the read that treats it as none.
  EXPECT_TRUE(std::filesystem::exists(office_store::compaction_path("ses_a")));
  EXPECT_FALSE(office_store::office_compaction_get("ses_a"));
  // The first parses but has no fields, the second does not parse; both read as none.
  for (const char* bytes : {"{}", "not json"}) {
    std::ofstream(office_store::compaction_path("ses_a")) << bytes;
    EXPECT_FALSE(office_store::office_compaction_get("ses_a")) << bytes;
  }
}

}  // namespace
