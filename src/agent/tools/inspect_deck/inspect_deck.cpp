#include "agent/tools/inspect_deck/inspect_deck.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/run/run_event.h"
#include "agent/tools/inspect_deck/batches.h"
#include "agent/tools/inspect_deck/deck_own_findings.h"
#include "agent/tools/inspect_deck/evidence/evidence_image.h"
#include "agent/tools/inspect_deck/evidence/visual_evidence.h"
#include "agent/tools/inspect_deck/json_fields.h"
#include "agent/tools/inspect_deck/params.h"
#include "agent/tools/inspect_deck/repair.h"
#include "agent/tools/inspect_deck/report.h"
#include "agent/tools/inspect_deck/resume.h"
#include "agent/tools/inspect_deck/review_prompt.h"
#include "agent/tools/inspect_deck/run_dir.h"
#include "agent/tools/inspect_deck/sidecar_lookup.h"
#include "agent/tools/inspect_deck/summary_adjust.h"
#include "agent/tools/inspect_deck/taxonomy.h"
#include "agent/tools/tool_stages.h"
#include "agent_records/deck_renderer.h"
#include "agent_records/service_registry.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/runtime.h"
#include "common/usable_cores.h"
#include "common/text.h"
#include "deck_render/deck_snapshot.h"
#include "deck_render/host_check.h"
#include "deck_render/render.h"
#include "deck_render/text_layout.h"
#include "deck_render/visual_diff.h"
#include "model_gateway/gateway.h"
#include "model_gateway/gateway_stream.h"
#include "office_engine/ppt_quality.h"
#include "path_guard/workspace_door.h"
#include "pptx_gen/document.h"
#include "pptx_gen/native_edit/binding.h"
#include "pptx_gen/native_edit/project.h"
#include "pptx_gen/object_manifest/manifest.h"

namespace agent::tools::inspect_deck {

namespace {

namespace stdfs = std::filesystem;
using oxv::Json;

constexpr std::uint32_t kReviewDpi = deck_render::kReviewRenderDpi;
constexpr std::uint32_t kMontageTileWidth = 520;
constexpr std::uint8_t kDiffChannelTolerance = 16;

// The data URL of every page image, each made on a pool thread of its own; a path given twice is made
// once.
std::map<stdfs::path, agent_records::tool::ToolResult<std::string>> page_data_urls(const std::vector<stdfs::path>& pages) {
  std::map<stdfs::path, oxv::runtime::JoinHandle<agent_records::tool::ToolResult<std::string>>> jobs;
  for (const auto& page : pages)
    if (!jobs.contains(page))
      jobs.emplace(page, oxv::runtime::spawn_blocking([page] { return evidence::page_jpeg_data_url(page); }));
  std::map<stdfs::path, agent_records::tool::ToolResult<std::string>> out;
  for (auto& [page, job] : jobs) {
    auto done = job.join();
    if (done) out.emplace(page, std::move(*done));
    else out.emplace(page, agent_records::tool::tool_error(fmt::format("渲染页缩略图未生成：{}", done.error())));
  }
  return out;
}

// As many workers as the process has cores, at most one per job.
std::size_t idk_worker_count(std::size_t jobs) {
  return std::clamp<std::size_t>(oxv::runtime::usable_cores(), 1, std::max<std::size_t>(jobs, 1));
}

// What the review makes of one rendered page before its first batch, from one read and one decode:
// whether it decoded whole, when asked for its data URL (or the page step's error) and its tile of the
// contact sheet.
struct PreparedPage {
  bool decoded = false;
  std::optional<agent_records::tool::ToolResult<std::string>> data_url;
  std::optional<deck_render::PixelImage> tile;
};

PreparedPage prepare_page(const stdfs::path& page, bool want_url, bool want_tile) {
  PreparedPage out;
  auto bytes = oxv::fs::read_regular_file(page);
  if (!bytes) {
    if (want_url) out.data_url = agent_records::tool::tool_error(fmt::format("渲染页读取失败：{}", bytes.error().cause));
    return out;
  }
  auto image = evidence::detail::decode_page(*bytes);
  if (!image) {
    if (want_url) out.data_url = agent_records::tool::tool_error(fmt::format("渲染页解码失败：{}", image.error()));
    return out;
  }
  out.decoded = true;
  if (want_tile)
    if (auto tile = deck_render::montage_tile(*image, kMontageTileWidth)) out.tile = std::move(*tile);
  if (want_url) out.data_url = evidence::page_jpeg_data_url_of(*image);
  return out;
}

// Every page prepared, on as many pool threads as the process has cores, each taking the next page.
std::vector<PreparedPage> prepare_pages(const std::vector<stdfs::path>& pages, const std::set<std::uint64_t>& want_urls,
                                        bool want_tiles) {
  std::vector<PreparedPage> out(pages.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < pages.size(); i = next.fetch_add(1)) {
      const bool want_url = want_urls.contains(i);
      try {
        out[i] = prepare_page(pages[i], want_url, want_tiles);
      } catch (const std::exception& e) {
        out[i] = PreparedPage{};
        if (want_url) out[i].data_url = agent_records::tool::tool_error(fmt::format("渲染页缩略图未生成：{}", e.what()));
      }
    }
    return true;
  };
  std::vector<oxv::runtime::JoinHandle<bool>> helpers;
  for (std::size_t n = idk_worker_count(pages.size()); n > 1; --n) helpers.push_back(oxv::runtime::spawn_blocking(work));
  work();
  for (auto& helper : helpers) (void)helper.join();
  return out;
}

// Whether a passing review of these bytes is followed by the host check: the deck lies in the workspace
// (its run state is merged) and its run state holds no host verdict on these bytes yet.
bool host_check_follows(const stdfs::path& deck, const std::string& sha256, const stdfs::path& workspace) {
  if (workspace.empty()) return false;
  auto root = oxv::fs::canonical(workspace);
  auto canonical = oxv::fs::canonical(deck);
  if (!root || !canonical || !oxv::fs::is_within(*canonical, *root)) return false;
  auto text = oxv::fs::read_regular_file(run_state_path_for(deck), std::uint64_t{8} << 20);
  if (!text) return true;
  auto state = oxv::json::parse(*text);
  if (!state || !state->is_object()) return true;
  const Json& record = member_or_null(*state, "host_check");
  const Json& sha = member_or_null(record, "pptx_sha256");
  const Json& status = member_or_null(record, "status");
  return !(sha.is_string() && sha.get<std::string>() == sha256 && status.is_string() &&
           (status.get<std::string>() == "passed" || status.get<std::string>() == "failed"));
}

agent_records::tool::ToolOutput idk_output(Json value) {
  agent_records::tool::ToolOutput output;
  output.structured = std::move(value);
  return output;
}

// The stages before the first review batch where the user would otherwise wait without a word: the
// office suite's PDF, its pages drawn, the pages decoded for the reviewer, the baseline's own render when
// there is one, and the wait for the rendered-text audit. The batches then report themselves.
std::vector<ToolStage> review_stages(bool with_baseline) {
  std::vector<ToolStage> stages{{"render_pages", "正在渲染演示文稿页面"},
                                {"rasterize_pages", "正在生成逐页截图"},
                                {"prepare_pages", "正在准备审校缩略图"}};
  if (with_baseline) stages.push_back({"baseline_render", "正在渲染基准演示文稿并逐页比对"});
  stages.push_back({"text_audit", "正在核对渲染文字"});
  return stages;
}

// One call's state, from the checked arguments to the final object.
class InspectRun {
 public:
  InspectRun(const tool::ToolContext& context, CheckedInspectDeck checked)
      : context_(context),
        checked_(std::move(checked)),
        stages_(context, "inspect_deck", review_stages(checked_.baseline.has_value())) {}
  // The audit reads the private render, which goes with this object: it is waited for on every way out.
  ~InspectRun() {
    (void)take_audit();
    if (montage_job_) (void)montage_job_->join();
  }
  InspectRun(const InspectRun&) = delete;
  InspectRun& operator=(const InspectRun&) = delete;

  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> run();

 private:
  // Stage 5 and 6 outcomes skip the evidence: there is none yet, or it could not be written.
  agent_records::tool::ToolOutput finalize_direct(Json outcome) {
    ensure_montage();
    return idk_output(finalize_inspection_result(std::move(outcome), checked_.deck, context_.workspace,
                                                 context_.identity.session_id));
  }
  // Every outcome from "after_render" on goes through the evidence's finish.
  agent_records::tool::ToolOutput finish(Json outcome) {
    ensure_montage();
    return idk_output(
        evidence_->finish(std::move(outcome), checked_.deck, context_.workspace, context_.identity.session_id));
  }
  std::optional<agent_records::tool::ToolOutput> stop_at(std::string_view stage) {
    if (auto cancelled = check_cancel_at_stage(context_.cancel, stage)) return finish(std::move(*cancelled));
    return std::nullopt;
  }

  std::optional<Json> compare_with_baseline();
  std::optional<Json> record_comparison(Json diff);
  std::optional<std::uint64_t> baseline_index(std::uint64_t index) const;
  // The batch's outcome when it ends the run; a batch error or accepted verdicts otherwise.
  agent_records::tool::ToolResult<std::optional<agent_records::tool::ToolOutput>> run_batch(std::uint64_t batch, std::uint64_t batch_count,
                                                              const std::vector<std::uint64_t>& indexes);
  Json summarize();
  std::optional<OwnFindingSplit> deck_own_findings(const Json& native_params, const pptx_gen::PptxDocument& current);
  std::optional<Json> base_audit(const deck_render::DeckSnapshot& base);
  oxv::Status screenshots_match_render() const;
  void prepare_review_pages();
  void start_montage();
  void ensure_montage();
  void publish_audit_evidence();
  void start_audit(const stdfs::path& pdf);
  std::optional<Json> take_audit();
  // The refusal of a publish or write below the run directory, named under the workspace.
  std::string run_dir_refusal(const oxv::fs::BeneathError& error) const {
    return path_guard::beneath_refusal_text(run_dir_->workspace, run_dir_->path / error.relative, error, "写入失败");
  }

  const tool::ToolContext& context_;
  CheckedInspectDeck checked_;
  ToolStages stages_;
  deck_render::RenderTools tools_;
  // The private copy of the deck this review judges, and its render: the page images the reviewer is
  // sent and the rendered text are taken from here. `rendered_` and `baseline_rendered_` are the copies
  // published into the evidence folder, for the evidence and the user.
  std::optional<deck_render::DeckSnapshot> snapshot_;
  deck_render::RenderedDeck private_rendered_;
  std::optional<deck_render::DeckSnapshot> baseline_snapshot_;
  deck_render::RenderedDeck private_baseline_;
  deck_render::RenderedDeck rendered_;
  std::optional<deck_render::RenderedDeck> baseline_rendered_;
  // The run directory, held open from its creation: the render is published and the evidence written
  // only through it.
  std::optional<RunDirectory> run_dir_;
  std::unique_ptr<evidence::VisualEvidence> evidence_;
  std::optional<Json> visual_diff_;
  // The rendered-text audit, started as soon as the PDF exists and taken before the first batch.
  std::optional<oxv::runtime::JoinHandle<Json>> audit_job_;
  Json audit_;
  std::vector<Json> analysis_;
  std::vector<Json> batch_errors_;
  std::vector<std::string> models_;
  std::uint32_t gateway_attempts_ = 0;
  std::vector<std::uint64_t> inspected_pages_;
  std::vector<std::uint64_t> reused_pages_;
  std::map<std::uint64_t, BatchPage> page_images_;
  // The data URLs made before the first batch from the one decode of each page, by page index, for the
  // pages a fresh review selects.
  std::map<std::uint64_t, agent_records::tool::ToolResult<std::string>> prepared_urls_;
  // Which pages of the private render the shared decode read whole.
  std::vector<bool> decoded_pages_;
  // The contact sheet's tiles made from that decode, in page order; empty when a page has none, and
  // the sheet is then made from the files.
  std::vector<deck_render::PixelImage> montage_tiles_;
  // The contact sheet, made beside the first batch's wait for the reviewer and written into the run
  // folder, where the render's copy would have put it; it is there on every way out once the render
  // is published.
  std::optional<oxv::runtime::JoinHandle<bool>> montage_job_;
  bool montage_started_ = false;
  bool published_ = false;
  // Which converter setting the render passed over, and the converter it used instead.
  std::optional<std::string> converter_setting_note_;
  // The 1-based numbers of the deck's hidden slides: reviewed like every page, marked in the report.
  std::vector<std::uint64_t> hidden_pages_;
  std::uint64_t batch_count_ = 0;
};

void add_model(std::vector<std::string>& models, std::string model) {
  if (std::find(models.begin(), models.end(), model) == models.end()) models.push_back(std::move(model));
}

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> InspectRun::run() {
  if (auto cancelled = check_cancel_at_stage(context_.cancel, "before_render")) return idk_output(std::move(*cancelled));

  // Stage 4: the run directory, made below the canonical workspace without following links, and the
  // host's renderer service when the run has a plugin host.
  if (context_.services) {
    auto renderer = context_.services->resolve<agent_records::host_plugins::DeckRenderer>("deck.renderer");
    if (!renderer)
      return agent_records::tool::tool_error("service deck.renderer unavailable; the desktop host must compose the kernel");
    tools_ = renderer->tools;
  }
  // The deck's bytes are read once, into the private copy; the review is of these bytes, and its
  // acceptance is bound to their digest (the deck path must still hold them when the review ends).
  auto snapshot = deck_render::DeckSnapshot::take(stdfs::path(checked_.deck.path));
  if (!snapshot) return finalize_direct(failure_result("render_failed", "deck_render_failed", snapshot.error()));
  checked_.deck.sha256 = snapshot->sha256();
  snapshot_.emplace(std::move(*snapshot));
  // A passing review of bytes the host has not opened yet is followed by the host check (the merge into
  // the run state, the delivery gate): the office suite opens them beside the render.
  if (host_check_follows(stdfs::path(checked_.deck.path), checked_.deck.sha256, context_.workspace))
    deck_render::start_host_check(snapshot_->file(), tools_);
  auto run_directory = create_run_directory(context_.workspace, checked_.deck.sha256);
  if (!run_directory) return finalize_direct(run_directory_failure(run_directory.error()));
  run_dir_.emplace(std::move(*run_directory));

  // Stage 5: render.
  // The contact sheet is made by this call itself (start_montage), off the way to the first batch.
  deck_render::DeckRenderOptions options;
  options.dpi = kReviewDpi;
  options.montage = false;
  options.montage_tile_width = kMontageTileWidth;
  stages_.begin("render_pages");
  auto rendered = deck_render::render_snapshot_to_pngs(*snapshot_, snapshot_->dir() / "review", options, tools_,
                                                       [this](const stdfs::path& pdf) {
                                                         start_audit(pdf);
                                                         stages_.begin("rasterize_pages");
                                                       });
  converter_setting_note_ = rendered ? rendered->converter_setting_note : rendered.error().converter_setting_note;
  if (!rendered) {
    if (rendered.error().kind == deck_render::DeckRenderError::Kind::Unavailable) {
      Json unavailable = Json::object();
      unavailable["status"] = "renderer_unavailable";
      unavailable["detail"] = rendered.error().message;
      if (converter_setting_note_) unavailable["converter_setting_note"] = *converter_setting_note_;
      unavailable["visual_qa"] = Json{{"status", "not_run"}, {"inspection_complete", false}};
      unavailable["hint"] = kRendererUnavailableHint;
      return finalize_direct(std::move(unavailable));
    }
    return finalize_direct(failure_result("render_failed", "deck_render_failed", rendered.error().message));
  }
  private_rendered_ = std::move(*rendered);
  stages_.begin("prepare_pages");
  prepare_review_pages();
  // The render checked the copy against its pages, so it opens.
  if (auto deck = pptx_gen::PptxDocument::open(snapshot_->file()))
    for (auto page : deck->hidden_slide_pages()) hidden_pages_.push_back(page);
  auto published = deck_render::copy_rendered_deck(private_rendered_, run_dir_->dir, &snapshot_->folder());
  if (!published)
    return finalize_direct(inspection_failed_result("visual_evidence_failed", run_dir_refusal(published.error())));
  rendered_ = std::move(*published);
  published_ = true;

  // Stage 6: the page images become the evidence.
  // The pages decoded whole before are tied to their copies by digest just below.
  auto created = evidence::VisualEvidence::create(run_dir_->dir, run_dir_->path, checked_.deck, rendered_.pages,
                                                  checked_.objective,
                                                  rendered_.renderer, decoded_pages_);
  if (!created) return finalize_direct(inspection_failed_result("visual_evidence_failed", created.error()));
  evidence_ = std::move(*created);
  // The evidence's screenshots are receipts of the private render, not of whatever the folder held.
  if (auto matched = screenshots_match_render(); !matched)
    return finish(inspection_failed_result("visual_evidence_failed", matched.error()));

  if (auto stop = stop_at("after_render")) return std::move(*stop);

  // Stage 8: the baseline comparison.
  if (checked_.baseline) {
    stages_.begin("baseline_render");
    if (auto failed = compare_with_baseline()) return finish(std::move(*failed));
  }

  // Stage 9: what an earlier run already proved.
  if (checked_.resume.kind != ResumeRequest::Kind::fresh) {
    std::optional<ResumeOutcome> outcome;
    if (checked_.resume.kind == ResumeRequest::Kind::latest) {
      auto found = find_latest_checkpoint(*evidence_, context_.workspace);
      if (!found) return finish(inspection_failed_result("resume_evidence_invalid", found.error()));
      outcome = std::move(*found);
    } else {
      auto plan = load_resume_checkpoint(*evidence_, checked_.resume.checkpoint, false);
      if (!plan) return finish(inspection_failed_result("resume_evidence_invalid", plan.error()));
      auto applied = apply_resume(*evidence_, *plan);
      if (!applied) return finish(inspection_failed_result("resume_evidence_invalid", applied.error()));
      outcome = std::move(*applied);
    }
    if (outcome) {
      for (auto& entry : outcome->analyses) {
        if (auto page = oxv::json::as_u64(member_or_null(entry, "page"))) {
          reused_pages_.push_back(*page);
          inspected_pages_.push_back(*page);
        }
        analysis_.push_back(std::move(entry));
      }
      for (auto& model : outcome->models) add_model(models_, std::move(model));
    }
  }

  // Stage 10: the pages to review in this call.
  const std::uint64_t page_count = rendered_.pages.size();
  std::vector<std::uint64_t> selected;
  const std::set<std::uint64_t> reused(reused_pages_.begin(), reused_pages_.end());
  for (auto index : select_pages(page_count, effective_max_pages(checked_.params.max_pages)))
    if (!reused.contains(index + 1)) selected.push_back(index);

  // Stage 11: the images the model is shown, made once; the pages are encoded side by side and taken
  // in page order.
  if (auto stop = stop_at("preparing_thumbnails")) return std::move(*stop);
  std::vector<stdfs::path> thumbnail_sources;
  for (auto index : selected) {
    thumbnail_sources.push_back(private_rendered_.pages[index]);
    if (!checked_.baseline) continue;
    const auto base = baseline_index(index);
    if (base && *base < baseline_rendered_->pages.size()) thumbnail_sources.push_back(private_baseline_.pages[*base]);
  }
  // The pages prepared with the render need no second decode.
  std::vector<stdfs::path> unprepared;
  std::set<stdfs::path> prepared_sources;
  for (auto index : selected)
    if (prepared_urls_.contains(index)) prepared_sources.insert(private_rendered_.pages[index]);
  for (const auto& source : thumbnail_sources)
    if (!prepared_sources.contains(source)) unprepared.push_back(source);
  std::map<stdfs::path, agent_records::tool::ToolResult<std::string>> thumbnails = page_data_urls(unprepared);
  for (auto index : selected) {
    auto found = prepared_urls_.find(index);
    if (found != prepared_urls_.end()) thumbnails.insert_or_assign(private_rendered_.pages[index], std::move(found->second));
  }
  prepared_urls_.clear();
  std::vector<PageCost> costs;
  for (auto index : selected) {
    if (auto stop = stop_at("preparing_thumbnails")) return std::move(*stop);
    BatchPage page;
    page.index = index;
    page.hidden = std::find(hidden_pages_.begin(), hidden_pages_.end(), index + 1) != hidden_pages_.end();
    auto url = std::move(thumbnails.at(private_rendered_.pages[index]));
    if (!url) return finish(inspection_failed_result("thumbnail_failed", url.error().message));
    page.data_url = std::move(*url);
    std::uint64_t cost = page.data_url.size();
    if (checked_.baseline) {
      const auto base = baseline_index(index);
      if (!base || *base >= baseline_rendered_->pages.size())
        return finish(inspection_failed_result("thumbnail_failed", "缺少基准截图"));
      auto base_url = thumbnails.at(private_baseline_.pages[*base]);
      if (!base_url) return finish(inspection_failed_result("thumbnail_failed", base_url.error().message));
      page.baseline_page = *base + 1;
      page.baseline_data_url = std::move(*base_url);
      cost += page.baseline_data_url.size();
    }
    costs.push_back({index, cost});
    page_images_.emplace(index, std::move(page));
  }

  // Stage 12: the batches.
  auto planned = plan_batches(costs, checked_.baseline.has_value());
  if (!planned) return finish(inspection_failed_result("request_budget_exceeded", planned.error()));
  batch_count_ = planned->size();

  // Stage 13: the rendered text, audited once (started with the render).
  stages_.begin("text_audit");
  if (auto audited = take_audit()) audit_ = std::move(*audited);
  else audit_ = deck_render::text_layout::audit_pdf(private_rendered_.pdf, snapshot_->file(), tools_);
  publish_audit_evidence();

  // Stage 14: the batches, one after another.
  for (std::uint64_t b = 0; b < planned->size(); ++b) {
    OXV_TRY(auto ended, run_batch(b + 1, batch_count_, (*planned)[b]));
    if (ended) return std::move(*ended);
  }

  if (auto stop = stop_at("before_summarize")) return std::move(*stop);
  ensure_montage();
  return finish(summarize());
}

// Each page of the private render read and decoded once before the first batch: for a fresh review the
// data URLs of the pages it will select are made from that decode, and every page decoded whole needs
// no second decode for its receipt.
void InspectRun::prepare_review_pages() {
  const std::vector<stdfs::path>& pages = private_rendered_.pages;
  std::set<std::uint64_t> want_urls;
  if (checked_.resume.kind == ResumeRequest::Kind::fresh)
    for (auto index : select_pages(pages.size(), effective_max_pages(checked_.params.max_pages)))
      want_urls.insert(index);
  std::vector<PreparedPage> prepared = prepare_pages(pages, want_urls, true);
  bool tiled = !prepared.empty();
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    decoded_pages_.push_back(prepared[i].decoded);
    if (prepared[i].data_url) prepared_urls_.emplace(i, std::move(*prepared[i].data_url));
    tiled = tiled && prepared[i].tile.has_value();
  }
  if (tiled)
    for (auto& page : prepared) montage_tiles_.push_back(std::move(*page.tile));
}

// The contact sheet of the private pages, written as the published render's "montage.png": laid out
// from the tiles the page decode made, or made from the files when a page had none. A sheet that cannot
// be made or written is left out, as the render leaves it out.
void InspectRun::start_montage() {
  if (montage_started_ || !published_) return;
  montage_started_ = true;
  rendered_.montage = rendered_.pdf.parent_path() / "montage.png";
  auto tiles = std::make_shared<std::vector<deck_render::PixelImage>>(std::move(montage_tiles_));
  montage_tiles_.clear();
  auto own = run_dir_->dir.open_dir("");
  if (!own) {
    rendered_.montage.reset();
    return;
  }
  auto folder = std::make_shared<oxv::fs::BeneathDir>(std::move(*own));
  const auto make = [pages = private_rendered_.pages, tiles, folder] {
    auto sheet = tiles->empty() ? deck_render::build_montage(pages, kMontageTileWidth)
                                : deck_render::montage_sheet(*tiles, kMontageTileWidth);
    tiles->clear();
    tiles->shrink_to_fit();
    if (!sheet) return false;
    auto png = deck_render::encode_png(*sheet);
    return png && folder->write_atomic("montage.png", *png, {.sync = false}).has_value();
  };
  // A thread of its own at the lowest priority: where cores are few, the sheet takes only the time the
  // run spends waiting. Without a thread it is made at once.
  auto spawned = oxv::runtime::try_spawn_named("oxv-montage", [make] {
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
    return make();
  });
  if (spawned) montage_job_ = std::move(*spawned);
  else if (!make()) rendered_.montage.reset();
}

void InspectRun::ensure_montage() {
  start_montage();
  if (!montage_job_) return;
  auto done = montage_job_->join();
  montage_job_.reset();
  if (!done || !*done) rendered_.montage.reset();
}

// The audit reads only the PDF and the private copy of the deck, so it runs beside the rasteriser, the
// montage and the page images. Where no thread can be had it runs when it is needed.
void InspectRun::start_audit(const stdfs::path& pdf) {
  if (audit_job_) return;
  audit_job_ = oxv::runtime::spawn_blocking([pdf, pptx = snapshot_->file(), tools = tools_] {
    return deck_render::text_layout::audit_pdf(pdf, pptx, tools);
  });
}

std::optional<Json> InspectRun::take_audit() {
  if (!audit_job_) return std::nullopt;
  auto done = audit_job_->join();
  audit_job_.reset();
  if (!done) return std::nullopt;
  return std::move(*done);
}

// The audit ran on the private render and wrote its evidence there, which goes when the call ends: the
// result names the published PDF and a copy of that evidence in the run folder instead.
void InspectRun::publish_audit_evidence() {
  if (!audit_.is_object()) return;
  audit_["pdf_path"] = oxv::text::to_valid_utf8(rendered_.pdf.native());
  const Json* written = audit_.contains("evidence_path") ? &audit_["evidence_path"] : nullptr;
  if (written == nullptr || !written->is_string()) return;
  const stdfs::path from = written->get<std::string>();
  const stdfs::path to = evidence_->run_directory() / from.filename();
  auto bytes = oxv::fs::read_regular_file(from);
  if (bytes && evidence_->run_dir().write_atomic(from.filename(), *bytes, {.sync = false}))
    audit_["evidence_path"] = oxv::text::to_valid_utf8(to.native());
  else
    audit_["evidence_path"] = nullptr;
}

oxv::Status InspectRun::screenshots_match_render() const {
  const Json& pages = member_or_null(evidence_->manifest(), "pages");
  if (!pages.is_array() || pages.size() != private_rendered_.pages.size()) return oxv::fail("截图清单与渲染页数不一致");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    auto bytes = oxv::fs::read_regular_file(private_rendered_.pages[i], evidence::kEvidenceImageMaxBytes);
    if (!bytes) return oxv::fail("渲染页无法读取：" + bytes.error().cause);
    const Json& recorded = member_or_null(member_or_null(pages[i], "screenshot"), "sha256");
    if (!recorded.is_string() || recorded.get<std::string>() != oxv::crypto::sha256_hex(*bytes))
      return oxv::fail(fmt::format("第 {} 页截图副本与本轮渲染不一致", i + 1));
  }
  return {};
}

std::optional<std::uint64_t> InspectRun::baseline_index(std::uint64_t index) const {
  const auto& map = checked_.params.compare_pages;
  if (!map) return index;
  if (index >= map->size() || (*map)[index] == 0) return std::nullopt;
  return (*map)[index] - 1;
}

// The findings of this version that the user's deck as first opened already had, against the project's
// copy of it. The copy is rendered only when a page the edits changed has a finding.
std::optional<OwnFindingSplit> InspectRun::deck_own_findings(const Json& native_params,
                                                             const pptx_gen::PptxDocument& current) {
  auto base = native_base_deck(native_params, stdfs::path(checked_.deck.path), checked_.deck.sha256);
  if (!base) return std::nullopt;
  auto copy = deck_render::DeckSnapshot::take(base->file);
  if (!copy || copy->sha256() != base->sha256) return std::nullopt;
  auto opened = pptx_gen::PptxDocument::open(copy->file());
  if (!opened) return std::nullopt;
  return split_deck_own_findings(audit_, current, *opened, [this, &copy] { return base_audit(*copy); });
}

// The rendered-text audit of the base: of the baseline's render when the baseline is that deck, else of
// a render of its own (the office suite's PDF of a version it converted before is taken again).
std::optional<Json> InspectRun::base_audit(const deck_render::DeckSnapshot& base) {
  if (checked_.baseline && baseline_snapshot_ && baseline_snapshot_->sha256() == base.sha256() &&
      !private_baseline_.pdf.empty())
    return deck_render::text_layout::audit_pdf(private_baseline_.pdf, baseline_snapshot_->file(), tools_);
  deck_render::DeckRenderOptions options;
  options.dpi = 60;
  options.montage = false;
  auto rendered = deck_render::render_snapshot_to_pngs(base, base.dir() / "review", options, tools_);
  if (!rendered) return std::nullopt;
  return deck_render::text_layout::audit_pdf(rendered->pdf, base.file(), tools_);
}

std::optional<Json> InspectRun::compare_with_baseline() {
  const auto& baseline = *checked_.baseline;
  auto folder = evidence_->run_dir().make_dirs("baseline", 0755);
  if (!folder) return failure_result("inspection_failed", "baseline_render_failed", run_dir_refusal(folder.error()));
  deck_render::DeckRenderOptions options;
  options.dpi = kReviewDpi;
  options.montage = true;
  options.montage_tile_width = kMontageTileWidth;
  auto snapshot = deck_render::DeckSnapshot::take(stdfs::path(baseline.path));
  if (!snapshot) return failure_result("inspection_failed", "baseline_render_failed", snapshot.error());
  if (snapshot->sha256() != baseline.sha256)
    return inspection_failed_result("baseline_changed_during_inspection", "基准PPTX在审校中变化，不能采用本轮对照结论");
  baseline_snapshot_.emplace(std::move(*snapshot));
  auto rendered =
      deck_render::render_snapshot_to_pngs(*baseline_snapshot_, baseline_snapshot_->dir() / "review", options, tools_);
  if (!rendered) return failure_result("inspection_failed", "baseline_render_failed", rendered.error().message);
  private_baseline_ = std::move(*rendered);
  auto published = deck_render::copy_rendered_deck(private_baseline_, *folder, &baseline_snapshot_->folder());
  if (!published) {
    oxv::fs::BeneathError error = published.error();
    error.relative = stdfs::path("baseline") / error.relative;
    return failure_result("inspection_failed", "baseline_render_failed", run_dir_refusal(error));
  }
  baseline_rendered_ = std::move(*published);
  if (baseline_rendered_->renderer != rendered_.renderer)
    return inspection_failed_result("baseline_renderer_mismatch", "当前图与基准图渲染器不同，拒绝像素比较");

  std::optional<std::vector<std::uint64_t>> page_map;
  if (checked_.params.compare_pages) page_map = *checked_.params.compare_pages;
  // The pixels compared are the private render's, which the published copies were made from; the
  // summary names the published ones.
  auto diff = deck_render::visual_diff::compare_pages(private_rendered_.pages, private_baseline_.pages, page_map,
                                                      checked_.params.diff_threshold, evidence_->run_dir(), "diff",
                                                      kDiffChannelTolerance);
  if (!diff) return failure_result("inspection_failed", "visual_diff_failed", diff.error());
  if (Json* pages = diff->contains("pages") ? &(*diff)["pages"] : nullptr; pages != nullptr && pages->is_array()) {
    for (Json& entry : *pages) {
      const auto page = oxv::json::as_u64(member_or_null(entry, "page"));
      const auto base = oxv::json::as_u64(member_or_null(entry, "baseline_page"));
      if (page && *page >= 1 && *page <= rendered_.pages.size())
        entry["current_path"] = rendered_.pages[*page - 1].string();
      if (base && *base >= 1 && *base <= baseline_rendered_->pages.size())
        entry["baseline_path"] = baseline_rendered_->pages[*base - 1].string();
    }
  }
  return record_comparison(std::move(*diff));
}

std::optional<Json> InspectRun::record_comparison(Json diff) {
  const auto& baseline = *checked_.baseline;
  auto receipt_failure = [](std::string_view detail) {
    return failure_result("inspection_failed", "comparison_receipt_failed", detail);
  };
  diff["baseline_pptx_sha256"] = baseline.sha256;
  diff["baseline_pptx_path"] = baseline.path;
  diff["current_pptx_sha256"] = checked_.deck.sha256;
  if (auto written = evidence_->write_file(stdfs::path("diff") / "visual-diff.json", diff.dump(2), true); !written)
    return receipt_failure(written.error());

  evidence_->manifest()["baseline"] = Json{{"pptx_path", baseline.path}, {"pptx_sha256", baseline.sha256}};
  const Json& pages = member_or_null(diff, "pages");
  if (!pages.is_array()) return receipt_failure("缺少逐页差异报告");
  for (const Json& entry : pages) {
    const auto page = oxv::json::as_u64(member_or_null(entry, "page"));
    if (!page) return receipt_failure("缺少差异页码");
    const Json& path = member_or_null(entry, "baseline_path");
    if (!path.is_string()) return receipt_failure("缺少基准截图");
    // Read back through the run directory, as every image the evidence vouches for.
    const auto relative =
        oxv::fs::relative_below(stdfs::path(path.get<std::string>()).lexically_normal(), evidence_->run_directory());
    if (!relative || relative->empty()) return receipt_failure("基准截图不在本轮审校目录内");
    auto receipt =
        evidence::image_receipt_in(evidence_->run_dir(), *relative, evidence_->run_directory() / *relative, true);
    if (!receipt) return receipt_failure(receipt.error());
    Json& manifest_pages = evidence_->manifest()["pages"];
    if (*page >= 1 && *page <= manifest_pages.size())
      manifest_pages[*page - 1]["baseline_screenshot"] = receipt->to_json();
  }
  evidence_->review()["visual_diff"] = diff;
  if (auto persisted = evidence_->persist(); !persisted) return receipt_failure(persisted.error());
  visual_diff_ = std::move(diff);
  return std::nullopt;
}

agent_records::tool::ToolResult<std::optional<agent_records::tool::ToolOutput>> InspectRun::run_batch(std::uint64_t batch, std::uint64_t batch_count,
                                                                        const std::vector<std::uint64_t>& indexes) {
  using Ended = std::optional<agent_records::tool::ToolOutput>;
  if (auto stop = stop_at("before_batch")) return Ended(std::move(*stop));

  emit_run_event(context_.app, context_.identity, "agent://tool_progress",
                 tool_progress_payload(context_.tool_call_id, batch, batch_count, indexes));

  const std::uint64_t page_count = rendered_.pages.size();
  const Json line_evidence = rendered_line_evidence(audit_, indexes);
  const std::string prompt = build_review_prompt(checked_.objective);
  std::vector<BatchPage> pages;
  BatchRequestInput input;
  input.review_prompt = prompt;
  input.batch = batch;
  input.batch_count = batch_count;
  input.page_count = page_count;
  input.pages = &pages;
  input.visual_diff = visual_diff_ ? &*visual_diff_ : nullptr;
  input.line_evidence = &line_evidence;
  Json content = batch_lead_parts(input);

  for (auto index : indexes) {
    if (auto stop = stop_at("preparing_thumbnails")) return Ended(std::move(*stop));
    const BatchPage& page = page_images_.at(index);
    const std::uint64_t number = index + 1;
    // The batch's inputs are stored and received one by one, and the bundle persisted once for them all.
    if (page.baseline_page) {
      if (auto recorded = evidence_->record_baseline_input(number, page.baseline_data_url, false); !recorded)
        return Ended(finish(inspection_failed_result("baseline_input_receipt_failed", recorded.error())));
    }
    if (auto recorded = evidence_->record_review_input(number, page.data_url, false); !recorded)
      return Ended(finish(inspection_failed_result("visual_evidence_failed", recorded.error())));
    for (auto& part : batch_page_parts(page, page_count)) content.push_back(std::move(part));
    inspected_pages_.push_back(number);
  }
  if (auto persisted = evidence_->persist(); !persisted)
    return Ended(finish(inspection_failed_result("visual_evidence_failed", persisted.error())));

  if (auto stop = stop_at("before_gateway")) return Ended(std::move(*stop));
  std::string body = oxv::json::compact(chat_request_body(context_.model, std::move(content)));
  if (auto too_large = request_budget_failure(body)) return Ended(finish(std::move(*too_large)));

  // A reply that cannot be read as the verdict array at all is asked for again a few times; a model that
  // keeps answering in another form ends the review, so the run does not ask for it over and over.
  // The contact sheet is made while the reviewer reads the first batch.
  start_montage();
  for (std::uint64_t attempt = 1;; ++attempt) {
    if (attempt > 1)
      if (auto stop = stop_at("before_gateway")) return Ended(std::move(*stop));
    if (auto recorded = evidence_->record_model_call(batch, context_.model); !recorded)
      return Ended(finish(inspection_failed_result("model_call_receipt_failed", recorded.error())));

    const agent_records::CancelToken cancel = context_.cancel;
    auto reply = model_gateway::post_chat_with_retries(context_.gateway_token, body,
                                                 [&cancel](std::string_view) { return !cancel.is_cancelled(); });
    if (!reply) {
      if (reply.error().message == "agent_cancelled") return Ended(finish(cancelled_output("gateway_stream")));
      const std::uint32_t attempts = add_gateway_attempts(gateway_attempts_, reply.error().attempts);
      return Ended(finish(gateway_failure_result(batch, batch_count, reply.error().message, attempts)));
    }
    if (auto stop = stop_at("after_gateway")) return Ended(std::move(*stop));
    gateway_attempts_ = add_gateway_attempts(gateway_attempts_, reply->attempts);
    const Json& reply_model = member_or_null(reply->response, "model");
    if (reply_model.is_string()) add_model(models_, reply_model.get<std::string>());

    const std::string reply_text = model_gateway::extract_json_action(reply->response).value_or("");
    ClassifiedReply classified = classify_reply(reply_text, batch, indexes, page_count, line_evidence);
    oxv::Status recorded;
    if (classified.kind == ReplyKind::accepted) {
      const std::string model = reply_model.is_string() ? reply_model.get<std::string>() : context_.model;
      recorded = evidence_->record_batch(batch, model, *classified.analysis, std::nullopt);
      if (recorded)
        for (const Json& entry : *classified.analysis) analysis_.push_back(entry);
      if (!recorded) return agent_records::tool::tool_error(recorded.error());
      return Ended();
    }
    const Json analysis = classified.analysis ? *classified.analysis : Json(nullptr);
    recorded = evidence_->record_batch(batch, context_.model, analysis, classified.error);
    if (!recorded) return agent_records::tool::tool_error(recorded.error());
    if (!reply_unreadable(classified)) {
      batch_errors_.push_back(*classified.error);
      return Ended();
    }
    // Named as the run asked for it: a stream that names no model gets a placeholder name.
    if (attempt >= kUnreadableReplyAttempts)
      return agent_records::tool::tool_error(unreadable_review_message(context_.model, batch, batch_count, indexes, attempt));
  }
}

Json InspectRun::summarize() {
  const std::uint64_t page_count = rendered_.pages.size();
  Json analysis = Json::array();
  for (auto& entry : analysis_) analysis.push_back(std::move(entry));
  analysis_.clear();

  // 1. The manifest repairs may bind to (read first: a user's own deck judges its findings against the
  // deck it was first opened as).
  const Json* inline_manifest = checked_.params.slide_object_manifest ? &*checked_.params.slide_object_manifest : nullptr;
  const Json* inline_document = checked_.params.office_deck_document ? &*checked_.params.office_deck_document : nullptr;
  ManifestLookup lookup = lookup_deck_manifest(inline_manifest, inline_document, stdfs::path(checked_.deck.path),
                                               checked_.deck, context_.workspace, context_.read_roots);
  ManifestSource source = lookup.source;
  std::optional<Json> document = std::move(lookup.manifest);

  // 2. Bound to the file as it is now.
  std::optional<std::vector<std::string>> slides;
  std::optional<pptx_gen::PptxDocument> opened;
  if (auto deck = pptx_gen::PptxDocument::open(snapshot_->file())) {
    std::vector<std::string> texts;
    bool all = true;
    for (std::size_t i = 0; i < deck->slides.size(); ++i) {
      auto xml = deck->slide_xml(i);
      if (!xml) {
        all = false;
        break;
      }
      texts.emplace_back(*xml);
    }
    if (all) {
      slides = std::move(texts);
      opened = std::move(*deck);
    }
  }
  if (!slides) {
    document.reset();
    source = ManifestSource::unreadable;
  }
  bool native = false;
  if (document) {
    if (pptx_gen::native_edit::is_native(*document)) {
      auto upgraded = pptx_gen::native_edit::upgrade_binding(*document, *opened, checked_.deck.sha256);
      if (upgraded) {
        document = std::move(*upgraded);
        native = true;
      } else {
        document.reset();
        source = ManifestSource::unreadable;
      }
    } else {
      for (const char* key : {"slide_object_manifest", "office_deck_document"})
        if (document->is_object() && document->contains(key))
          pptx_gen::object_manifest::constrain_object_manifest_from_rendered((*document)[key], *slides);
      pptx_gen::object_manifest::constrain_object_manifest_from_rendered(*document, *slides);
    }
  }

  // 3. The rendered text findings join the verdicts. On a user's deck edited in place, what its pages
  // already showed before the program edited it is the deck's own and fails no page.
  std::optional<OwnFindingSplit> own;
  if (native && document && opened) own = deck_own_findings(*document, *opened);
  deck_render::text_layout::enforce_findings(analysis, own ? own->enforced : audit_);
  if (own) mark_deck_own_pages(analysis, *own);
  annotate_verdict_entries(analysis);
  for (Json& entry : analysis) {
    const auto page = oxv::json::as_u64(member_or_null(entry, "page"));
    if (entry.is_object() && page && std::find(hidden_pages_.begin(), hidden_pages_.end(), *page) != hidden_pages_.end())
      entry["hidden"] = true;
  }

  // 4. One facts record per reviewed page.
  std::set<std::uint64_t> numbers;
  for (const Json& entry : analysis)
    if (auto page = oxv::json::as_u64(member_or_null(entry, "page"))) numbers.insert(*page);
  office_engine::ppt_quality::DeckFacts facts;
  for (auto number : numbers) {
    office_engine::ppt_quality::PageFacts page;
    page.page = number;
    page.page_type = "unknown";
    page.layout_variant = "not_applicable";
    facts.pages.push_back(std::move(page));
  }
  office_engine::ppt_quality::apply_inspection(facts, analysis);
  Json page_facts = Json::array();
  for (const auto& page : facts.pages) page_facts.push_back(office_engine::ppt_quality::to_json(page));

  // 5. The repair summary.
  Json summary = build_review_summary(analysis, facts.pages, page_count, batch_errors_.size(),
                                      document ? &*document : nullptr);
  if (summary.is_object()) {
    summary["manifest_source"] = manifest_source_name(source);
    if (source == ManifestSource::sidecar && lookup.sidecar_path) summary["manifest_path"] = lookup.sidecar_path->string();
    if (own) {
      Json pages = Json::array();
      for (const auto& [page, findings] : own->own) pages.push_back(page);
      summary["deck_own_finding_pages"] = std::move(pages);
    }
    // Pages whose characters the host drew as boxes or not at all: no repair of the deck fixes them, and
    // the deck is not accepted until a font draws them.
    const Json* glyphs = oxv::json::pointer(audit_, "/glyph_findings");
    if (glyphs != nullptr && glyphs->is_array() && !glyphs->empty()) {
      summary["render_glyph_missing"] = *glyphs;
      summary["render_glyph_fix"] = deck_render::drawn_glyphs::summary_line(*glyphs);
    }
  }

  // 6. What the deck's kind lets a repair do.
  if (document) adjust_fixable_pages(summary, analysis, *document, native, slides ? &*slides : nullptr, checked_.deck.path);
  // A page drawn in boxes keeps its font fix beside whatever else it needs.
  join_font_fixes(summary, analysis);

  // 7. The baseline must still be the one compared against.
  if (checked_.baseline) {
    auto again = read_deck_fingerprint(stdfs::path(checked_.baseline->path));
    if (!again || *again != *checked_.baseline)
      return inspection_failed_result("baseline_changed_during_inspection",
                                      "基准PPTX在审校中变化，不能采用本轮对照结论");
  }

  // 8. The final object.
  const VisualQaTaxonomy& taxonomy = visual_qa_taxonomy();
  Json result = Json::object();
  result["schema_version"] = 1;
  result["issue_taxonomy"] = Json{{"id", taxonomy.taxonomy_id}, {"schema_version", taxonomy.schema_version}};
  result["status"] = "inspected";
  result["renderer"] = rendered_.renderer;
  // The label names the converter as configured; a setting passed over on the way is said beside it.
  if (converter_setting_note_) result["converter_setting_note"] = *converter_setting_note_;
  result["pdf_path"] = rendered_.pdf.string();
  Json pngs = Json::array();
  for (const auto& png : rendered_.pages) pngs.push_back(png.string());
  result["slide_pngs"] = std::move(pngs);
  result["montage_path"] = rendered_.montage ? Json(rendered_.montage->string()) : Json(nullptr);
  result["rendered_pages"] = page_count;
  result["hidden_slides"] = hidden_pages_;
  result["inspected_pages"] = inspected_pages_;
  result["model"] = models_.empty() ? context_.model : models_.front();
  result["models"] = models_;
  result["gateway_calls"] = batch_count_;
  result["gateway_attempts"] = gateway_attempts_;
  result["summary"] = std::move(summary);
  result["page_facts"] = std::move(page_facts);
  result["analysis"] = std::move(analysis);
  result["rendered_text_qa"] = audit_;
  Json errors = Json::array();
  for (auto& error : batch_errors_) errors.push_back(std::move(error));
  result["batch_errors"] = std::move(errors);
  result["visual_diff"] = visual_diff_ ? *visual_diff_ : Json(nullptr);
  // The merge into the deck's run state carries these into the acceptance record.
  result["render_locale"] = rendered_.locale.to_json();
  if (auto why = deck_render::review_not_shielded_reason(tools_)) result["review_not_shielded"] = *why;
  return result;
}

}  // namespace

Json cancelled_output(std::string_view stage) {
  Json value = Json::object();
  value["ok"] = false;
  value["status"] = "cancelled";
  value["cancelled"] = true;
  value["reason"] = "user_cancelled";
  value["tool"] = kInspectDeckToolName;
  value["stage"] = stage;
  value["report_path"] = nullptr;
  value["resume_from"] = nullptr;
  value["reviewed_pages"] = Json::array();
  value["unreviewed_pages"] = Json::array();
  value["review_coverage_known"] = false;
  value["resume_available"] = false;
  value["qa_accepted"] = false;
  value["message"] = "用户已停止本次运行，工具已在阶段边界终止";
  return value;
}

std::optional<Json> check_cancel_at_stage(const agent_records::CancelToken& cancel, std::string_view stage) {
  if (!cancel.is_cancelled()) return std::nullopt;
  return cancelled_output(stage);
}

std::string objective_or_default(std::string_view objective) {
  const std::string_view trimmed = oxv::text::trim(objective);
  return std::string(trimmed.empty() ? kDefaultReviewObjective : trimmed);
}

InspectDeckTool::InspectDeckTool() : BuiltinTool(kInspectDeckToolName) {}

std::string InspectDeckTool::description() const { return std::string(inspect_deck_description()); }

Json InspectDeckTool::params_schema() const { return inspect_deck_params_schema(); }

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> InspectDeckTool::execute(Json args, const tool::ToolContext& context) const {
  OXV_TRY(InspectDeckParams params, decode_inspect_deck_params(args));
  if (auto cancelled = check_cancel_at_stage(context.cancel, "before_read")) return idk_output(std::move(*cancelled));
  OXV_TRY(CheckedInspectDeck checked, check_inspect_deck_params(std::move(params), context.workspace, context.read_roots));
  checked.objective = objective_or_default(checked.objective);
  InspectRun run(context, std::move(checked));
  return run.run();
}

}  // namespace agent::tools::inspect_deck
