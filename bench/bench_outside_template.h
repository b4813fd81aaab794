// A 60-slide user template that LibreOffice writes from a flat presentation on the styles and master of
// the tests' six-slide template: a cover, an agenda, content slides with a title, a writing prompt, two
// bullets and a corner picture (every tenth with speaker notes) and a closing slide. Made once and kept in
// the build tree (LibreOffice is slow); the template deck benches and the deck bench's outside-made
// template race build on it.
#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/font_catalog.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/settings.h"
#include "pptx-core/pptx_gen/template/six_slide_template.h"

namespace outside_template {

inline constexpr int kTemplateDeckSourceSlides = 60;

// Slide numbers in Chinese numerals: LibreOffice starts a new run where Han text meets digits, and the
// floor's string replacement needs each replaced text in one run.
inline std::string template_deck_numeral(int n) {
  static const char* const digits[] = {"", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
  if (n < 10) return digits[n];
  return std::string(n >= 20 ? digits[n / 10] : "") + "十" + digits[n % 10];
}
inline std::string template_deck_title(int slide) { return fmt::format("第{}页 经营回顾", template_deck_numeral(slide)); }
inline std::string template_deck_prompt(int slide) {
  return fmt::format("请在此处填写第{}页的核心要点", template_deck_numeral(slide));
}

inline std::string template_deck_flat_xml() {
  auto title_frame = [](const std::string& text) {
    return R"(<draw:frame presentation:style-name="Default-title" presentation:class="title" svg:x="1cm" svg:y="0.5cm" svg:width="21cm" svg:height="2.5cm"><draw:text-box><text:p>)" +
           text + "</text:p></draw:text-box></draw:frame>";
  };
  const std::string corner = fmt::format(
      R"(<draw:frame svg:x="22.4cm" svg:y="0.4cm" svg:width="2.4cm" svg:height="2.4cm"><draw:image><office:binary-data>{}</office:binary-data></draw:image></draw:frame>)",
      six_slide_template::kCornerPng);
  auto notes = [](const std::string& text) {
    return R"(<presentation:notes><draw:frame presentation:class="notes" svg:x="2cm" svg:y="12cm" svg:width="17cm" svg:height="10cm"><draw:text-box><text:p>)" +
           text + "</text:p></draw:text-box></draw:frame></presentation:notes>";
  };
  std::string pages =
      R"(<draw:page draw:name="page1" draw:master-page-name="Default">)"
      R"(<draw:frame svg:x="2cm" svg:y="4cm" svg:width="21cm" svg:height="3cm"><draw:text-box><text:p><text:span text:style-name="T1">《智慧园区建设》开题报告</text:span></text:p></draw:text-box></draw:frame>)"
      R"(<draw:frame svg:x="2cm" svg:y="9cm" svg:width="10cm" svg:height="1.5cm"><draw:text-box><text:p><text:span text:style-name="T2">2024年X月</text:span></text:p></draw:text-box></draw:frame>)" +
      notes("开场先介绍课题背景") + "</draw:page>";
  pages += R"(<draw:page draw:name="page2" draw:master-page-name="Default">)" + title_frame("目 录") +
           R"(<draw:frame presentation:style-name="Default-outline1" presentation:class="outline" svg:x="1cm" svg:y="3.5cm" svg:width="23.4cm" svg:height="9cm"><draw:text-box><text:list>)"
           R"(<text:list-item><text:p>项目背景</text:p></text:list-item><text:list-item><text:p>实施方案</text:p></text:list-item>)"
           R"(<text:list-item><text:p>预期成果</text:p></text:list-item></text:list></draw:text-box></draw:frame></draw:page>)";
  for (int k = 3; k < kTemplateDeckSourceSlides; ++k) {
    pages += fmt::format(R"(<draw:page draw:name="page{}" draw:master-page-name="Default">)", k) +
             title_frame(template_deck_title(k)) +
             R"(<draw:frame presentation:style-name="Default-outline1" presentation:class="outline" svg:x="1cm" svg:y="3.5cm" svg:width="11cm" svg:height="9cm"><draw:text-box><text:list>)" +
             fmt::format("<text:list-item><text:p>{}</text:p></text:list-item>", template_deck_prompt(k)) +
             R"(<text:list-item><text:p>客户满意度提升 12%</text:p></text:list-item><text:list-item><text:p>Next steps agreed</text:p></text:list-item>)"
             R"(</text:list></draw:text-box></draw:frame>)" + corner +
             (k % 10 == 0 ? notes(fmt::format("第{}页讲解要点", template_deck_numeral(k))) : std::string()) + "</draw:page>";
  }
  pages += fmt::format(R"(<draw:page draw:name="page{}" draw:master-page-name="Default">)", kTemplateDeckSourceSlides) +
           title_frame("谢谢观看") + "</draw:page>";
  // The styles and master of the tests' six-slide template, with these pages instead of its six.
  const std::string six = six_slide_template::flat_xml();
  const std::string_view open = "<office:presentation>\n";
  const auto body = six.find(open) + open.size();
  return six.substr(0, body) + pages + six.substr(six.find("  </office:presentation>"));
}

// The template, converted by LibreOffice only when the build tree has no copy made from this same flat
// presentation; empty when LibreOffice is missing or fails.
inline const std::filesystem::path& template_deck_template() {
  static const std::filesystem::path path = []() -> std::filesystem::path {
    const std::filesystem::path folder = std::filesystem::path(OXV_BINARY_DIR) / "bench" / "pptx_template_deck";
    const std::filesystem::path flat = folder / "template60.fodp", pptx = folder / "template60.pptx";
    const std::string xml = template_deck_flat_xml();
    if (auto cached = oxv::fs::read_file(flat); cached && *cached == xml && std::filesystem::exists(pptx)) return pptx;
    const auto soffice = oxv::process::find_in_path("soffice");
    if (!soffice) return {};
    std::error_code ec;
    std::filesystem::remove(pptx, ec);
    std::filesystem::create_directories(folder, ec);
    if (!oxv::fs::write_file_atomic(flat, xml)) return {};
    oxv::process::RunOptions options;
    options.timeout = std::chrono::seconds(600);
    options.environment = oxv::font_catalog::with_platform_fonts(oxv::settings::user_environment());
    auto out = oxv::process::run({soffice->string(), "-env:UserInstallation=file://" + (folder / "lo-profile").string(),
                                  "--headless", "--norestore", "--convert-to", "pptx:Impress MS PowerPoint 2007 XML",
                                  "--outdir", folder.string(), flat.string()},
                                 options);
    if (!out || !out->success() || !std::filesystem::exists(pptx)) return {};
    return pptx;
  }();
  return path;
}

}  // namespace outside_template
