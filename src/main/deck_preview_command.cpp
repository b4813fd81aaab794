#include "main/deck_preview_command.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/runtime_tier.h"
#include "common/fs.h"
#include "common/text.h"
#include "deck_render/deck_snapshot.h"
#include "deck_render/render.h"
#include "main/arg_utils.h"
#include "plugin_runtime/host_plugins.h"
#include "pptx_gen/document.h"
#include "pptx_gen/native_edit/project.h"

namespace main_app {

namespace {

namespace stdfs = std::filesystem;

std::string dp_display(const stdfs::path& path) { return oxv::text::to_valid_utf8(path.native()); }

oxv::Json dp_failure(std::string_view status, const std::string& detail) {
  return oxv::Json{{"status", std::string(status)}, {"detail", detail}, {"slides", oxv::Json::array()}};
}

// The hidden pages of the deck the bytes hold, or what keeps them from being a deck: a ZIP that does not
// open, or lacks the content types, the presentation part with its relationships or a slide part the
// presentation lists. The office suite turns such a file into no PDF at all, so it is named before any
// render starts.
oxv::Result<std::vector<std::size_t>> dp_package_hidden_pages(std::string_view bytes) {
  OXV_TRY(const pptx_gen::PptxDocument document, pptx_gen::PptxDocument::from_bytes(bytes));
  if (!document.part_bytes("[Content_Types].xml")) return oxv::fail("missing [Content_Types].xml");
  for (const std::string& slide : document.slides)
    if (!document.part_bytes(slide)) return oxv::fail("missing " + slide);
  return document.hidden_slide_pages();
}

}  // namespace

oxv::Result<oxv::Json> office_deck_preview(plugin_runtime::ServiceHost& host, const CommandCall& call) {
  OXV_TRY(const std::string raw_path, arg<std::string>(call, "path"));
  // The in-flight guard stays held for the whole render, so the renderer's plugin cannot be drained.
  OXV_TRY(auto renderer, plugin_runtime::resolve_plugin_service_as<agent_records::host_plugins::DeckRenderer>(host, "deck.renderer"));

  const std::string trimmed(oxv::text::trim(raw_path));
  auto deck = oxv::fs::canonical(trimmed);
  if (!deck) return oxv::fail(fmt::format("PPTX 无法访问 {}: {}", trimmed, deck.error()));
  if (!oxv::text::equal_ignoring_ascii_case(deck->extension().native(), ".pptx"))
    return oxv::fail("逐页预览只支持 .pptx 文件。" + pptx_gen::native_edit::save_as_pptx_hint(*deck) + "。");
  OXV_TRY(const std::string digest, sha256_file_hex(*deck));
  auto bytes = oxv::fs::read_regular_file(*deck);
  if (!bytes) return oxv::fail(fmt::format("创建 PPTX 预览快照失败: {}", bytes.error().cause));
  // Page n is slide n, hidden slides included; the front end marks the ones the slide show skips.
  auto hidden = dp_package_hidden_pages(*bytes);
  if (!hidden) return oxv::fail(fmt::format("PPTX 包已损坏 {}: {}", trimmed, hidden.error()));

  // A folder in the shared temporary folder under a name anyone can predict could be planted by another
  // local user; the per-user private folder cannot.
  auto private_root = oxv::fs::private_temp_dir();
  if (!private_root) return oxv::fail(fmt::format("创建预览目录失败: {}", private_root.error()));
  const stdfs::path folder = *private_root / "oxvantis-office-preview" / digest;
  std::error_code ec;
  if (stdfs::symlink_status(folder, ec).type() != stdfs::file_type::not_found) {
    if (auto removed = oxv::fs::remove_all(folder); !removed)
      return oxv::fail(fmt::format("清理旧预览失败: {}", removed.error()));
  }
  stdfs::create_directories(folder, ec);
  if (ec) return oxv::fail(fmt::format("创建预览目录失败: {}", ec.message()));

  // The render works from a copy of the bytes in the instance's private area and renders there, where no
  // command of a run can swap the copy or a page; only the finished pages are published into the folder.
  auto snapshot = deck_render::DeckSnapshot::of_bytes(*bytes, "source.pptx");
  if (!snapshot) return oxv::fail(fmt::format("创建 PPTX 预览快照失败: {}", snapshot.error()));
  if (snapshot->sha256() != digest) {
    (void)oxv::fs::remove_all(folder);
    return oxv::fail("PPTX 在预览快照期间发生变化，请重试");
  }

  const stdfs::path slides_dir = folder / "slides";
  deck_render::DeckRenderOptions options;
  options.dpi = agent::runtime_tier::effective_deck_preview_dpi();
  options.montage = false;
  auto rendered_privately =
      deck_render::render_snapshot_to_pngs(*snapshot, snapshot->dir() / "render", options, renderer.service->tools);
  if (!rendered_privately) {
    const bool unavailable = rendered_privately.error().kind == deck_render::DeckRenderError::Kind::Unavailable;
    return dp_failure(unavailable ? "renderer_unavailable" : "failed", rendered_privately.error().message);
  }
  stdfs::create_directories(slides_dir, ec);
  if (ec) return oxv::fail(fmt::format("创建预览目录失败: {}", ec.message()));
  auto slides_folder = oxv::fs::BeneathDir::open(slides_dir);
  if (!slides_folder) return oxv::fail(fmt::format("写出预览页失败: {}", slides_folder.error()));
  auto rendered = deck_render::copy_rendered_deck(*rendered_privately, *slides_folder, &snapshot->folder());
  if (!rendered)
    return oxv::fail(
        fmt::format("写出预览页失败: {}", deck_render::publish_failure_text(*slides_folder, rendered.error())));

  auto root = oxv::fs::canonical(slides_dir);
  if (!root) return oxv::fail(fmt::format("规范化预览目录失败 {}：{}", dp_display(slides_dir), root.error()));
  oxv::Json slides = oxv::Json::array(), meta = oxv::Json::array();
  std::size_t n = 0;
  for (const auto& page : rendered->pages) {
    ++n;
    auto canonical = oxv::fs::canonical(page);
    if (!canonical)
      return oxv::fail(fmt::format("第 {} 页预览图片无法访问 {}：{}", n, dp_display(page), canonical.error()));
    if (!oxv::fs::is_within(*canonical, *root) ||
        !oxv::text::equal_ignoring_ascii_case(canonical->extension().native(), ".png"))
      return oxv::fail(fmt::format("第 {} 页预览图片不在受控目录或不是 PNG：{}", n, dp_display(*canonical)));
    const auto status = stdfs::status(*canonical, ec);
    if (ec) return oxv::fail(fmt::format("读取第 {} 页预览图片元数据失败 {}：{}", n, dp_display(*canonical), ec.message()));
    const uintmax_t size = stdfs::is_regular_file(status) ? stdfs::file_size(*canonical, ec) : 0;
    if (ec) return oxv::fail(fmt::format("读取第 {} 页预览图片元数据失败 {}：{}", n, dp_display(*canonical), ec.message()));
    if (size == 0) return oxv::fail(fmt::format("第 {} 页预览图片为空：{}", n, dp_display(*canonical)));
    auto dims = deck_render::png_dimensions(*canonical);
    if (!dims) return oxv::fail(fmt::format("第 {} 页预览图片不是有效 PNG {}：{}", n, dp_display(*canonical), dims.error()));
    if (dims->first == 0 || dims->second == 0)
      return oxv::fail(fmt::format("第 {} 页预览图片尺寸无效：{}x{}", n, dims->first, dims->second));
    slides.push_back(dp_display(*canonical));
    meta.push_back(oxv::Json{{"width", dims->first},
                             {"height", dims->second},
                             {"bytes", static_cast<uint64_t>(size)},
                             {"hidden", std::find(hidden->begin(), hidden->end(), n) != hidden->end()}});
  }
  if (slides.empty()) return oxv::fail("预览渲染未产出任何 PNG 页面");
  return oxv::Json{{"status", "ok"},
                   {"slides", std::move(slides)},
                   {"slide_meta", std::move(meta)},
                   {"renderer", rendered->renderer},
                   {"artifact_revision", digest}};
}

void add_deck_preview_command(std::map<std::string, CommandBody, std::less<>>& bodies, DeckPreviewHost host_of) {
  bodies["office_deck_preview"] = [host_of = std::move(host_of)](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::shared_ptr<plugin_runtime::ServiceHost> host, host_of(call));
    return office_deck_preview(*host, call);
  };
}

}  // namespace main_app
