// The outside programs that turn a deck into page images in tests: LibreOffice (soffice) writes the PDF
// and pdftoppm rasterises it. A test that renders demands them at its start. Without them the renderer,
// the quality gate, inspect_deck and the preview answer "unavailable" or "not_run" as they should for a
// user, and a test that only looks at what is left would pass without having rendered anything; so a
// missing program fails the test with the Debian package that brings it.
//
//   ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "common/process.h"

namespace oxv::testing {

// What is missing of LibreOffice, with how to install it; "" when soffice is on PATH. `package` is the
// part of the suite the test converts with.
inline std::string missing_office_suite(const char* package = "libreoffice-impress-nogui") {
  if (oxv::process::find_in_path("soffice")) return "";
  return std::string("LibreOffice (soffice) is not installed: apt-get install ") + package +
         " (bash scripts/setup.sh --test installs it)";
}

// The same for the PDF rasteriser the suite is set up with.
inline std::string missing_pdf_rasterizer() {
  if (oxv::process::find_in_path("pdftoppm")) return "";
  return "the PDF rasteriser pdftoppm is not installed: apt-get install poppler-utils "
         "(bash scripts/setup.sh --test installs it)";
}

inline ::testing::AssertionResult office_suite_installed(const char* package = "libreoffice-impress-nogui") {
  const std::string missing = missing_office_suite(package);
  if (missing.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << missing;
}

inline ::testing::AssertionResult pdf_rasterizer_installed() {
  const std::string missing = missing_pdf_rasterizer();
  if (missing.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << missing;
}

// Both, each missing one named: what a deck render needs.
inline ::testing::AssertionResult deck_render_tools_installed() {
  const std::string office = missing_office_suite();
  const std::string rasterizer = missing_pdf_rasterizer();
  if (office.empty() && rasterizer.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << office << (office.empty() || rasterizer.empty() ? "" : "; ") << rasterizer;
}

// The setting that gives the program a converter refusing every start (tests/support/deck_render):
// a deck run then writes its deck without a render and says so.
inline const std::string kRefusingOfficeSetting =
    "OXVANTIS_SOFFICE=" OXV_SOURCE_DIR "/tests/support/deck_render/failing_converter";

}  // namespace oxv::testing
