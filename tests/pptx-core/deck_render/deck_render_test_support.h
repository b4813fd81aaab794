// What the render and audit tests share: the stand-in programs under tests/support/deck_render, small
// real decks written to disk, tools made of chosen candidates, and the check that a render left no
// profile or font folder behind.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deck_render/render.h"
#include "pptx_gen/document.h"
#include "pptx-core/pptx_gen/pptx_test_deck.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "support/stand_in_env.h"

namespace render_test {

namespace stdfs = std::filesystem;

inline std::string stand_in(const char* name) {
  return (stdfs::path(OXV_TEST_FIXTURES).parent_path() / "support" / "deck_render" / name).string();
}

// The stand-in behind a wrapper in `folder` that tells it `variables` (support/stand_in_env.h).
inline std::string stand_in_with(const stdfs::path& folder, const std::string& program,
                                 const std::vector<std::pair<std::string, std::string>>& variables) {
  return oxv::testing::stand_in_with(folder, program, variables).string();
}

// Tools with exactly these candidates and the built-in font folders.
inline deck_render::RenderTools tools_of(std::vector<std::string> converters,
                                         std::vector<deck_render::PdfRasterizer> rasterizers) {
  deck_render::RenderTools tools;
  tools.converters = std::move(converters);
  tools.rasterizers = std::move(rasterizers);
  return tools;
}

// The built-in converters with exactly these rasterisers.
inline deck_render::RenderTools rasterizers_only(std::vector<deck_render::PdfRasterizer> rasterizers) {
  deck_render::RenderTools tools;
  tools.rasterizers = std::move(rasterizers);
  return tools;
}

// The tools a render with the rendered-text audit needs: this machine's LibreOffice and pdftoppm and the
// PyMuPDF of /usr/bin/python3; none, after a failure saying what to install, when one is missing.
inline std::optional<deck_render::RenderTools> audit_tools() {
  const auto pdftoppm = oxv::process::find_in_path("pdftoppm");
  if (!pdftoppm || !oxv::process::find_in_path("soffice")) {
    ADD_FAILURE() << "needs LibreOffice and poppler-utils: apt-get install libreoffice-impress-nogui poppler-utils";
    return std::nullopt;
  }
  if (!deck_render::probe_pymupdf("/usr/bin/python3")) {
    ADD_FAILURE() << "/usr/bin/python3 cannot import fitz: apt-get install python3-fitz";
    return std::nullopt;
  }
  return rasterizers_only(
      {{deck_render::RasterizerKind::Pdftoppm, pdftoppm->string()}, {deck_render::RasterizerKind::PyMuPdf, "/usr/bin/python3"}});
}

// A deck of one text box per slide, written at `path`; `edit` may change the package first.
template <class Edit>
inline stdfs::path write_deck(const stdfs::path& path, const std::vector<std::string>& texts, Edit edit) {
  auto document = pptx_gen::PptxDocument::from_bytes(pptx_test::deck_bytes(texts));
  EXPECT_TRUE(document.has_value());
  edit(*document);
  auto saved = document->save(path);
  EXPECT_TRUE(saved.has_value()) << (saved ? "" : saved.error());
  return path;
}
inline stdfs::path write_deck(const stdfs::path& path, const std::vector<std::string>& texts) {
  return write_deck(path, texts, [](pptx_gen::PptxDocument&) {});
}

// A file of `bytes`, its folders made.
inline void touch(const stdfs::path& path, std::string_view bytes = "x") {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Names of the entries left in the folder that start with ".oxvantis-".
inline std::vector<std::string> leftover_folders(const stdfs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(dir, ec))
    if (entry.path().filename().string().starts_with(".oxvantis-")) out.push_back(entry.path().filename().string());
  return out;
}

}  // namespace render_test
