// The round trip checked by LibreOffice: a deck built by the project's engine and the same deck as
// LibreOffice writes it are imported, exported untouched (byte for byte the source), then exported
// with one bound title changed through the workbench save; source and output are rendered to PDF and
// their pages compared pixel by pixel, and the edited page's text is read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/json.h"
#include "pptd/import.h"
#include "pptd/project.h"
#include "pptd/roundtrip/roundtrip.h"
#include "pptd/workbench.h"
#include "pptx-core/pptx_gen/pptx_test_deck.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "pptx_gen/slide.h"
#include "pptx_gen/theme.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using oxv::Json;

constexpr int kRtOfficeSlides = 4;

// Four slides of the engine: a title and three bullets each.
std::string rtoffice_engine_deck() {
  const pptx_gen::Theme theme = pptx_gen::Theme::preset("executive-clean");
  pptx_gen::PackageBuilder b;
  pptx_test::add_deck_frame(b, kRtOfficeSlides, theme.to_xml());
  for (int i = 0; i < kRtOfficeSlides; ++i) {
    // The page holds views: its title text lives until the slide is rendered.
    const std::string title = fmt::format("Quarter {} review", i + 1);
    pptx_gen::SlidePage page;
    page.title = title;
    page.bullets = {"Revenue grew", "Costs fell", "Next steps agreed"};
    const std::string name = fmt::format("ppt/slides/slide{}.xml", i + 1);
    b.add_xml(name, pptx_gen::slide::render(page, theme, i + 1, kRtOfficeSlides));
    b.add_xml(fmt::format("ppt/slides/_rels/slide{}.xml.rels", i + 1), pptx_gen::SlideRels().finish());
    b.set_ct_override(name, std::string(pptx_test::kCt) + "presentationml.slide+xml");
  }
  auto bytes = std::move(b).build_zip();
  EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error());
  return bytes ? *bytes : std::string();
}

std::vector<std::string> rtoffice_pages(const std::string& pdftoppm, const fs::path& pdf, const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& page : pptx_test::pdf_pages(pdftoppm, pdf, dir)) out.push_back(pptx_test::read_file(page));
  return out;
}

std::string rtoffice_page_text(const std::string& pdftotext, const fs::path& pdf, int page) {
  const auto out = pptx_test::run({pdftotext, "-f", std::to_string(page), "-l", std::to_string(page), pdf.string(), "-"});
  return out.out;
}

// Imports `source`, checks the untouched export, edits the title bound on slide 2 and checks the
// rebuilt package and its rendering against the source's.
void rtoffice_check(const oxv::testing::TempHome& home, pptx_test::LibreOfficeRunner& office, const fs::path& source,
                    const std::string& label) {
  SCOPED_TRACE(label);
  const auto pdftoppm = pptx_test::program("pdftoppm", "poppler-utils");
  const auto pdftotext = pptx_test::program("pdftotext", "poppler-utils");
  if (!pdftoppm || !pdftotext) return;
  const fs::path work = home.root() / label;
  const fs::path project = work / "deck";
  fs::create_directories(work);
  auto report = pptd::convert::convert_project(source, project);
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ((*report)["ok"], true) << oxv::json::compact((*report).value("error", Json()));
  const std::string source_bytes = pptx_test::read_file(source);

  auto untouched = pptd::roundtrip::export_roundtrip_if_current(project / "presentation.pptd", work / "same.pptx",
                                                                pptd::load_deck(project).value().revision);
  ASSERT_TRUE(untouched) << untouched.error();
  EXPECT_EQ((*untouched)["byte_identical"], true);
  EXPECT_EQ((*untouched)["output_sha256"], oxv::crypto::sha256_hex(source_bytes));

  // The second page's title, a single-run text bound to its shape.
  const Json manifest = oxv::json::parse(pptx_test::read_file(project / "source-ooxml/roundtrip.json")).value();
  const Json& page_binding = manifest["pages"][1];
  Json binding;
  for (const auto& candidate : page_binding["text_bindings"]) {
    if (candidate["element_id"].get<std::string>().find("OXVANTIS_TITLE") != std::string::npos) binding = candidate;
  }
  ASSERT_TRUE(binding.is_object()) << oxv::json::compact(page_binding);
  const std::string old_text = binding["source_text"];
  const std::string new_text = "Edited heading";
  const std::string page_path = page_binding["path"];
  Json page = oxv::json::parse(pptx_test::read_file(project / page_path)).value();
  for (auto& element : page["elements"]) {
    if (element["elementId"] != binding["element_id"]) continue;
    std::string text = element["content"]["text"];
    const auto at = text.find(old_text);
    ASSERT_NE(at, std::string::npos) << text;
    element["content"]["text"] = text.replace(at, old_text.size(), new_text);
  }
  const auto deck = pptd::load_deck(project);
  ASSERT_TRUE(deck);
  auto saved = pptd::save_slides_deck_if_current(project, project / "presentation.pptd", deck->revision,
                                                 {{page_path, std::nullopt, oxv::json::pretty(page)}});
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ((*saved)["saveState"], "saved") << *saved;
  // The page stays JSON, so the export can compare it.
  EXPECT_EQ(pptx_test::read_file(project / page_path).front(), '{');

  auto edited = pptd::roundtrip::export_roundtrip_if_current(project / "presentation.pptd", work / "edited.pptx",
                                                             (*saved)["revision"].get<std::string>());
  ASSERT_TRUE(edited) << edited.error();
  const std::string part = binding["source_part"];
  EXPECT_EQ((*edited)["changed_parts"], Json::array({part}));
  auto in = oxv::zip::Reader::from_bytes(source_bytes);
  auto out = oxv::zip::Reader::from_bytes(pptx_test::read_file(work / "edited.pptx"));
  ASSERT_TRUE(in && out);
  const std::string before = in->read(*in->find(part)).value();
  const std::string after = out->read(*out->find(part)).value();
  const auto span = pptd::roundtrip::locate_source_text(before, binding["shape_id"].get<std::string>());
  ASSERT_TRUE(span) << span.error();
  EXPECT_EQ(after, before.substr(0, span->start) + new_text + before.substr(span->end));

  const fs::path source_pdf = office.convert(source, "pdf", work / "pdf-source");
  const fs::path edited_pdf = office.convert(work / "edited.pptx", "pdf", work / "pdf-edited");
  const auto source_pages = rtoffice_pages(*pdftoppm, source_pdf, work / "png-source");
  const auto edited_pages = rtoffice_pages(*pdftoppm, edited_pdf, work / "png-edited");
  ASSERT_EQ(source_pages.size(), static_cast<std::size_t>(kRtOfficeSlides));
  ASSERT_EQ(edited_pages.size(), source_pages.size());
  for (std::size_t i = 0; i < source_pages.size(); ++i) {
    if (i == 1) {
      EXPECT_NE(source_pages[i], edited_pages[i]);
    } else {
      EXPECT_EQ(source_pages[i], edited_pages[i]) << "page " << i + 1;
    }
  }
  const std::string text = rtoffice_page_text(*pdftotext, edited_pdf, 2);
  EXPECT_NE(text.find(new_text), std::string::npos) << text;
  EXPECT_EQ(text.find(old_text), std::string::npos) << text;
}

TEST(LibreOffice, PptdRoundTripRendersPageForPage) {
  oxv::testing::TempHome home;
  pptx_test::LibreOfficeRunner office(home);
  if (!office.available()) return;
  const fs::path engine = home.root() / "engine.pptx";
  pptx_test::write_file(engine, rtoffice_engine_deck());
  rtoffice_check(home, office, engine, "engine");

  // The same deck as LibreOffice writes it.
  const fs::path resaved_dir = home.root() / "resaved";
  fs::create_directories(resaved_dir);
  const fs::path written = office.convert(engine, "pptx:Impress MS PowerPoint 2007 XML", resaved_dir);
  ASSERT_TRUE(fs::exists(written));
  rtoffice_check(home, office, written, "libreoffice");
}

}  // namespace
