// Real LibreOffice conversions (the suite holds the LibreOffice lock under CTest).
#include <gtest/gtest.h>

#include "common/json.h"
#include "converter/engines.h"
#include "converter/engines_tools.h"
#include "support/temp_home.h"

namespace converter::engines {
namespace {

namespace fs = std::filesystem;
using oxv::testing::write_file;
using oxv::Json;

// One home and one engine set serve a whole test, so its conversions run on the same profile. The
// order of the members matters: engines is built from home.root(), and it is destroyed before the
// folder it works in.
struct Office {
  oxv::testing::TempHome home;
  std::unique_ptr<EngineSet> engines = discover(home.root() / "lo-profile");
  int runs = 0;

  // Converts `input` to `dst` into a fresh work folder; the output's path.
  fs::path convert(const fs::path& input, const std::string& src, const std::string& dst, const std::string& name,
                   Produced& produced) {
    // An empty path stands for failure, and callers must check it before they go on. `produced` is
    // set only on success, so after a failure it still holds the result of an earlier run.
    auto route = engines->route(src, dst, {});
    EXPECT_TRUE(route) << route.error();
    // EXPECT records a failure and carries on, so the return is needed before the route is used.
    // ASSERT cannot stand here because it returns nothing from a function that returns a path.
    if (!route) return {};
    EXPECT_EQ(route->engine, "libreoffice");
    // The counter gives work-1, work-2 and so on, so the count of one entry below is not disturbed
    // by earlier outputs.
    const fs::path work = home.root() / ("work-" + std::to_string(++runs));
    fs::create_directories(work);
    auto ran = engines->run(*route, input, work, name,
                            RunControl{nullptr, std::chrono::steady_clock::now() + std::chrono::minutes(3)});
    EXPECT_TRUE(ran) << ran.error().message;
    if (!ran) return {};
    produced = *ran;
    EXPECT_EQ(produced.files, std::vector<std::string>{name});
    EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 1) << "only the output stays";
    return work / name;
  }
};

TEST(LibreOffice, HtmlToDocxToPdf) {
  if (!converter::testing::have_program("soffice", "libreoffice-writer-nogui") ||
      !converter::testing::have_program("pdftotext", "poppler-utils")) {
    return;
  }
  Office office;
  const fs::path page = office.home.root() / "note.html";
  write_file(page, "<!DOCTYPE html><html><body><h1>Harbour report</h1><p>Seven ships in port.</p></body></html>");
  Produced produced;
  const fs::path docx = office.convert(page, "html", "docx", "note.docx", produced);
  ASSERT_FALSE(docx.empty());
  EXPECT_EQ(detect_format(docx).value_or(""), "docx");

  // The DOCX just made is the input here, so the sentence found in the PDF has passed through both
  // conversions. `produced` now holds the report of this second run.
  const fs::path pdf = office.convert(docx, "docx", "pdf", "note.pdf", produced);
  ASSERT_FALSE(pdf.empty());
  EXPECT_NE(converter::testing::output_of({"pdftotext", pdf.string(), "-"}).find("Seven ships in port."), std::string::npos);
  bool counted = false;
  for (const auto& item : produced.report) {
    // Stays false both when the item is missing and when it states another number of pages.
    if (item["code"] == "pdf_pages") counted = item["pages"] == 1;
  }
  EXPECT_TRUE(counted) << produced.report.dump();
  auto facts = office.engines->describe(pdf, "pdf");
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_EQ((*facts)["pages"], 1);
  EXPECT_EQ((*facts)["family"], "document");
}

TEST(LibreOffice, CsvToXlsxToCsv) {
  if (!converter::testing::have_program("soffice", "libreoffice-calc-nogui")) return;
  Office office;
  // Named .txt: LibreOffice is told it is a UTF-8 CSV whatever its name.
  const fs::path csv = office.home.root() / "fruit.txt";
  // The umlauts and the quoted comma would come back changed if the charset or the separator were
  // misread on either way.
  write_file(csv, "name,count\nÄpfel,3\n\"Birnen, grün\",12\n");
  Produced produced;
  const fs::path xlsx = office.convert(csv, "csv", "xlsx", "fruit.xlsx", produced);
  ASSERT_FALSE(xlsx.empty());
  auto facts = office.engines->describe(xlsx, "xlsx");
  ASSERT_TRUE(facts) << facts.error();
  ASSERT_EQ((*facts)["sheets"].size(), 1u) << facts->dump();

  const fs::path back = office.convert(xlsx, "xlsx", "csv", "fruit.csv", produced);
  ASSERT_FALSE(back.empty());
  // Compared byte for byte: quotes only around the field that needs them, and plain newlines at
  // the line ends.
  EXPECT_EQ(oxv::testing::read_file(back), "name,count\nÄpfel,3\n\"Birnen, grün\",12\n");
}

}  // namespace
}  // namespace converter::engines
