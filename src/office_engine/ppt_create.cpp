#include "office_engine/ppt_create.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "agent_records/cancel.h"
#include "agent_records/deck_manifest_sidecar.h"
#include "common/beneath.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/text.h"
#include "office_engine/custom_properties.h"
#include "office_engine/deck_folder.h"
#include "office_engine/deck_sidecars.h"
#include "office_engine/utilities.h"
#include "office_store/deck_origin.h"
#include "office_store/office_open_lock.h"
#include "office_store/sidecar_ledger.h"
#include "deck_render/host_lines.h"
#include "pptx_gen/document.h"
#include "pptx_gen/engine/chart_spec.h"
#include "pptx_gen/engine/create_deck.h"
#include "pptx_gen/engine/look.h"
#include "pptx_gen/object_manifest/semantic_identity.h"
#include "pptx_gen/page_repair/snapshot.h"
#include "pptx_gen/qa_gate/gate.h"

namespace office_engine {

namespace {

namespace stdfs = std::filesystem;
using oxv::Json;

constexpr std::string_view kDefaultDeckStem = "沃凡缇演示";
constexpr std::size_t kMaxStemChars = 24;
constexpr std::string_view kUnacceptedWarning = "qa_gate 未通过：不得向用户声称已验收通过。ok 只表示文件已写入。";

std::string create_shown(const stdfs::path& path) { return oxv::text::to_valid_utf8(path.native()); }

const Json* create_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool create_forbidden_in_name(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\r': case U'"': case U'*': case U'/': case U':':
    case U'<': case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      return false;
  }
}

// The first title's first allowed characters, trimmed; the product's name when nothing is left.
std::string create_default_stem(const Json& params) {
  std::string title(kDefaultDeckStem);
  const Json* outline = create_member(params, "outline");
  if (outline != nullptr && outline->is_array() && !outline->empty())
    if (const Json* first = create_member((*outline)[0], "title"); first != nullptr && first->is_string())
      title = first->get<std::string>();
  std::string kept;
  std::size_t count = 0;
  for (char32_t c : oxv::text::to_chars32(title)) {
    if (count == kMaxStemChars) break;
    if (create_forbidden_in_name(c)) continue;
    oxv::text::append_utf8(kept, c);
    ++count;
  }
  const std::string_view trimmed = oxv::text::trim(kept);
  return trimmed.empty() ? std::string(kDefaultDeckStem) : std::string(trimmed);
}

// "YYYYMMDD_HHMMSS" of the UTC stamp "YYYY-MM-DDTHH:MM:SSZ".
std::string create_file_stamp(uint64_t secs) {
  const std::string stamp = utc_timestamp(secs);
  std::string out;
  for (char c : stamp) {
    if (c == 'T') out.push_back('_');
    else if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

bool create_template_adopted(const std::vector<std::string>& warnings) {
  for (const auto& warning : warnings)
    if (warning.find("模板加载失败") != std::string::npos || warning.find("模板打包校验未通过") != std::string::npos)
      return false;
  return true;
}

Json create_or_null(const Json& object, std::string_view key) {
  const Json* value = create_member(object, key);
  return value == nullptr ? Json(nullptr) : *value;
}

// The key of the deck lock for an output path that need not exist yet: the path its file has once
// written, so that a job writing it and one inspecting it afterwards meet on one lock.
stdfs::path create_lock_key(const stdfs::path& output) {
  if (auto canonical = oxv::fs::canonical_lenient(output)) return std::move(*canonical);
  std::error_code ec;
  const stdfs::path absolute = stdfs::absolute(output, ec);
  return (ec ? output : absolute).lexically_normal();
}

// The deck's render folder "<stem>.qa", made and opened below the deck's folder without following a
// link: a ".qa" planted as a link (to a user's folder, to the program's own data) or a folder swapped in
// while it is opened is refused by name, and the gate then reports the render as failed with that text.
// The deck's folder is the one the job wrote the deck into, held open below its root.
std::expected<oxv::fs::BeneathDir, std::string> create_open_render_folder(const DeckFolder& folder,
                                                                         const stdfs::path& render_dir) {
  auto made = folder.dir.make_dirs(render_dir.filename());
  if (!made) return std::unexpected(deck_refusal_text(folder, render_dir, made.error(), "建目录失败"));
  return std::move(*made);
}

// The QA gate over the saved deck; the run state is written beside it, stamped with the digest of the
// bytes this job saved. Shapes the resolved parameters only; never fails.
void create_run_qa_gate(const std::string& policy, Json& resolved, const pptx_gen::PptxDocument& document,
                        const DeckFolder& folder, const stdfs::path& output, const std::string& deck_sha256,
                        const std::optional<std::string>& session_id, const JobStageNotice& stage_notice) {
  const stdfs::path render_dir = deck_sidecar_path(output, "qa");
  if (stage_notice) stage_notice("deck_render");
  bool render_dir_opened = false;
  const auto evidence = pptx_gen::qa_gate::evidence_from_local_render(
      output,
      [&]() {
        auto opened = create_open_render_folder(folder, render_dir);
        render_dir_opened = opened.has_value();
        return opened;
      },
      deck_sha256);
  if (stage_notice) stage_notice("quality_gate");
  const auto report = pptx_gen::qa_gate::evaluate(policy, resolved, document, evidence, deck_sha256);
  Json qa = report.to_value();
  std::error_code ec;
  if (qa.is_object()) {
    qa["next_step"] = std::string(pptx_gen::qa_gate::next_agent_step(report));
    // Named only as the folder this job made or found: a link in its place is no render folder.
    if (render_dir_opened || stdfs::symlink_status(render_dir, ec).type() == stdfs::file_type::directory)
      qa["render_dir"] = create_shown(render_dir);
    if (evidence.host_check) qa["host_check"] = pptx_gen::qa_gate::host_check_value(*evidence.host_check);
    if (evidence.converter_setting_note) qa["converter_setting_note"] = *evidence.converter_setting_note;
  }
  const Json pages = pptx_gen::page_repair::snapshot_pages(document, resolved, report);
  Json run_state = pptx_gen::qa_gate::run_state_with_pages(report, output, resolved_sidecar_path(output), pages);
  if (run_state.is_object()) {
    run_state["artifact_revision"] = deck_sha256;
    if (run_state.contains("artifacts") && run_state["artifacts"].is_object())
      run_state["artifacts"]["pptx_sha256"] = deck_sha256;
    // Kept for the later merges of a review, which take it again while the deck keeps these bytes.
    if (evidence.host_check) run_state["host_check"] = pptx_gen::qa_gate::host_check_value(*evidence.host_check);
    if (evidence.render_locale) {
      const Json locale = evidence.render_locale->to_json();
      pptx_gen::qa_gate::note_render_locale(run_state, &locale);
    }
    pptx_gen::qa_gate::note_review_shielding(run_state, evidence.review_not_shielded);
  }
  const stdfs::path state_path = run_state_path(output);
  if (write_run_state(folder.dir, state_path, run_state, session_id) && qa.is_object())
    qa["run_state_path"] = create_shown(state_path);
  if (resolved.is_object()) resolved["qa_gate"] = std::move(qa);
}

// One per generation in this process; the process id is already in the private area's name.
std::atomic<uint64_t> g_create_scratch_counter{0};

// The program's own folder where the engine writes the deck before it is stamped: no command and no
// other program can reach it, so nothing the engine writes by name ever lands below a workspace. Removed
// however the job ends.
class CreateScratch {
 public:
  static oxv::Result<CreateScratch> make() {
    OXV_TRY(const stdfs::path area, oxv::fs::instance_private_dir());
    stdfs::path folder = area / fmt::format("deck-create-{}", g_create_scratch_counter.fetch_add(1));
    std::error_code ec;
    stdfs::create_directory(folder, ec);
    if (ec) return oxv::fail(fmt::format("mkdir \"{}\": {}", create_shown(folder), ec.message()));
    return CreateScratch(std::move(folder));
  }
  CreateScratch(CreateScratch&& other) noexcept : folder_(std::move(other.folder_)) { other.folder_.clear(); }
  CreateScratch& operator=(CreateScratch&&) = delete;
  ~CreateScratch() {
    if (!folder_.empty()) (void)oxv::fs::remove_all(folder_);
  }
  const stdfs::path& folder() const { return folder_; }

 private:
  explicit CreateScratch(stdfs::path folder) : folder_(std::move(folder)) {}
  stdfs::path folder_;
};

}  // namespace

bool ignore_open_lock(const Json& params) {
  if (const Json* flag = create_member(params, "ignore_open_lock"); flag != nullptr && flag->is_boolean())
    return flag->get<bool>();
  const Json* nested = oxv::json::pointer(params, "/canvas_context/ignore_open_lock");
  return nested != nullptr && nested->is_boolean() && nested->get<bool>();
}

stdfs::path ppt_output_path(const Json& params, uint64_t now_secs) {
  const Json* given = create_member(params, "save_path");
  if (given == nullptr) given = create_member(params, "output_path");
  if (given != nullptr && given->is_string()) {
    stdfs::path expanded = expand_home_prefix(given->get_ref<const std::string&>());
    if (!expanded.empty()) return expanded;
  }
  const auto home = home_dir();
  const stdfs::path folder = home ? *home / "Documents" : stdfs::path(".");
  return folder / fmt::format("{}_{}.pptx", create_default_stem(params), create_file_stamp(now_secs));
}

void summarize_deck_result(Json& result, const Json& resolved, const Json* typography) {
  if (!result.is_object()) return;
  if (const Json* planner = create_member(resolved, "design_planner_execution")) result["design_planner"] = *planner;
  if (const Json* system = oxv::json::pointer(resolved, "/design_plan/system"); system != nullptr && system->is_string()) {
    const std::string_view trimmed = oxv::text::trim(system->get_ref<const std::string&>());
    if (!trimmed.empty()) result["design_system"] = std::string(trimmed);
  }
  if (typography != nullptr) {
    result["typography"] = *typography;
    result["typography_usage"] = *typography;
  }
  const Json* outline = create_member(resolved, "outline");
  const Json* images = create_member(resolved, "image_generation");
  if (outline == nullptr || !outline->is_array()) {
    if (images != nullptr) result["image_generation"] = *images;
    return;
  }
  Json variants = Json::array();
  uint64_t charts = 0, tables = 0;
  Json generated = Json::array(), failures = Json::array();
  uint64_t number = 0;
  for (const Json& page : *outline) {
    ++number;
    const Json* variant = create_member(page, "layout_variant");
    const std::string_view slug = variant != nullptr && variant->is_string()
                                      ? oxv::text::trim(variant->get_ref<const std::string&>())
                                      : std::string_view();
    variants.push_back(slug.empty() ? Json(nullptr) : Json(std::string(slug)));
    if (const Json* chart = create_member(page, "chart"); chart != nullptr && pptx_gen::engine::chart_is_renderable(*chart))
      ++charts;
    if (create_member(page, "table") != nullptr) ++tables;
    const Json* visual = create_member(page, "visual");
    const Json* status = visual != nullptr ? create_member(*visual, "status") : nullptr;
    if (status == nullptr || !status->is_string()) continue;
    const auto& state = status->get_ref<const std::string&>();
    if (state == "generated" || state == "cached") {
      generated.push_back({{"slide", number},
                           {"title", create_or_null(page, "title")},
                           {"status", state},
                           {"path", create_or_null(*visual, "path")},
                           {"cache_hit", create_or_null(*visual, "cache_hit")}});
    } else if (state == "failed" || state == "missing-token" || state == "disabled" || state == "budget-exhausted") {
      const Json* request = create_member(*visual, "request");
      failures.push_back({{"slide", number},
                          {"title", create_or_null(page, "title")},
                          {"status", state},
                          {"error", create_or_null(*visual, "error")},
                          {"model", create_or_null(*visual, "model")},
                          {"endpoint", request != nullptr ? create_or_null(*request, "endpoint") : Json(nullptr)}});
    }
  }
  result["layout_variants"] = std::move(variants);
  result["chart_count"] = charts;
  result["table_count"] = tables;
  if (images != nullptr) result["image_generation"] = *images;
  result["generated_visuals"] = std::move(generated);
  result["image_failures"] = std::move(failures);
}

oxv::Result<Json> run_ppt_create(Json params, const agent_records::CancelToken* cancel, const PresentationEngineHandle& engine,
                                 const std::optional<std::string>& session_id, const JobStageNotice& stage_notice,
                                 const std::optional<DeckRoot>& deck_root) {
  // The engine handle only keeps the presentation engine's plugin from being drained during the job.
  (void)engine;
  const stdfs::path output = ppt_output_path(params, unix_now_secs());
  const stdfs::path name = output.filename();
  if (name.empty() || name == "." || name == "..")
    return oxv::fail(fmt::format("invalid pptx output path \"{}\"", create_shown(output)));

  // Jobs on one path take turns from the write of the deck to its last sidecar, so the deck and the
  // sidecars beside it always come from the same job.
  const auto deck_lock = deck_lock_for(create_lock_key(output));
  std::lock_guard hold(*deck_lock);

  // What is at the deck's name now, seen through the folder itself: a link there, or a link on the way
  // to the folder, ends the job before anything is generated. A folder that is not there yet is made
  // once the deck is ready.
  if (auto existing = open_deck_folder(output, deck_root, false); existing) {
    if (auto st = existing->dir.stat(name); st) {
      if (S_ISLNK(st->st_mode))
        return oxv::fail(deck_refusal_text(*existing, output, oxv::fs::BeneathError{ELOOP, name, {}}, "写入失败"));
      if (S_ISREG(st->st_mode))
        OXV_TRY_VOID(office_open_lock::ensure_not_open_locked(output, ignore_open_lock(params)));
    }
  } else if (!existing.error().missing) {
    return oxv::fail(std::move(existing.error().text));
  }

  OXV_TRY(const CreateScratch scratch, CreateScratch::make());
  const stdfs::path draft = scratch.folder() / name;
  // The page IR texts are broken and sized by the host's own lines where it has measured their faces
  // (measured now once when it has not); the measures go with the request into the deck's sidecar.
  std::optional<Json> line_prediction;
  if (params.is_object() && params.contains("page_ir")) line_prediction = deck_render::measure_request_host_lines(params);
  else if (params.is_object()) params.erase(std::string(pptx_gen::kHostLinesMember));
  std::expected<pptx_gen::engine::DeckOutput, pptx_gen::engine::DeckFailure> generated = [&] {
    pptx_gen::engine::CancelCallback stop;
    if (cancel != nullptr) stop = [token = *cancel] { return token.is_cancelled(); };
    return pptx_gen::engine::create_deck_until_cancelled(params, draft, stop);
  }();
  if (!generated) {
    if (generated.error().cancelled) return oxv::fail("agent_cancelled");
    return oxv::fail(std::move(generated.error().text));
  }
  Json resolved = std::move(generated->resolved_params);
  const std::vector<std::string> engine_warnings = generated->warnings;
  const Json typography = pptx_gen::engine::resolved_typography(resolved);

  OXV_TRY(auto document, pptx_gen::PptxDocument::open(draft));
  OXV_TRY(const Json identity, pptx_gen::object_manifest::attach_semantic_identity(resolved, document));
  OXV_TRY_VOID(pptx_gen::object_manifest::attach_semantic_slide_markers(document, resolved));
  OXV_TRY_VOID(embed_typography(document, typography));
  OXV_TRY_VOID(embed_semantic_identity(document, identity));
  OXV_TRY(const std::string saved, document.to_bytes());

  // The deck and every sidecar go into this one open folder: the deck's folder as it stands now, reached
  // below the root without a link. Whatever is swapped in at a name on the way makes the write fail.
  auto opened = open_deck_folder(output, deck_root, true);
  if (!opened) return oxv::fail(std::move(opened.error().text));
  const DeckFolder& folder = *opened;
  if (auto published = publish_in_folder(folder.dir, name, saved, true); !published)
    return oxv::fail(deck_refusal_text(folder, output, published.error(), "写入失败"));
  const std::string digest = oxv::crypto::sha256_hex(saved);

  std::string gate_policy;
  if (const Json* policy = create_member(resolved, "qa_policy"); policy != nullptr && policy->is_string()) {
    const std::string text = policy->get<std::string>();
    if (text == "required" || text == "best_effort") {
      gate_policy = text;
      create_run_qa_gate(text, resolved, document, folder, output, digest, session_id, stage_notice);
    }
  }
  // What later gates hold the deck to, kept by the program: the resolved sidecar beside the deck says the
  // same, but a command can rewrite it.
  std::optional<std::string> origin_warning;
  {
    const Json* mode = oxv::json::pointer(resolved, "/template/mode");
    office_store::DeckOrigin origin{output, digest, gate_policy,
                                    mode != nullptr && mode->is_string() ? mode->get<std::string>() : std::string(),
                                    session_id};
    if (auto recorded = office_store::record_deck_origin(origin); !recorded)
      origin_warning = "deck origin record write failed: " + recorded.error();
  }

  std::optional<std::string> sidecar_warning;
  std::optional<std::string> stamped_bytes;
  if (auto stamped = agent_records::inspect_deck::stamp_deck_manifest_sidecar(folder.dir, output, digest, resolved,
                                                                               &stamped_bytes.emplace());
      !stamped) {
    sidecar_warning = "deck manifest sidecar write failed: " + stamped.error();
  } else if (session_id && !stamped_bytes->empty()) {
    // Only bytes this job wrote are noted: a sidecar left as it was is not vouched for anew.
    if (auto noted = office_store::record_sidecar_write(*session_id, *stamped, *stamped_bytes); !noted)
      sidecar_warning = "deck manifest sidecar write failed: " + noted.error();
  }

  const std::string shown = create_shown(output);
  Json result = {{"v", 1},
                 {"job_id", new_job_id()},
                 {"status", "done"},
                 {"ok", true},
                 {"output_path", shown},
                 {"outputs", Json::array({shown})},
                 {"slide_count", generated->slide_count},
                 {"engine", "direct"},
                 {"finished_at", utc_timestamp(unix_now_secs())}};
  summarize_deck_result(result, resolved, &typography);
  if (line_prediction) result["line_prediction"] = std::move(*line_prediction);
  const stdfs::path resolved_path = resolved_sidecar_path(output);
  if (auto there = folder.dir.exists(resolved_path.filename()); there && *there)
    result["resolved_path"] = create_shown(resolved_path);

  Json warnings = Json::array();
  for (const auto& warning : engine_warnings) warnings.push_back(warning);
  if (sidecar_warning) warnings.push_back(*sidecar_warning);
  if (origin_warning) warnings.push_back(*origin_warning);
  if (const Json* accepted = oxv::json::pointer(resolved, "/qa_gate/accepted");
      accepted != nullptr && accepted->is_boolean() && !accepted->get<bool>())
    warnings.push_back(kUnacceptedWarning);
  if (!warnings.empty()) result["warnings"] = std::move(warnings);

  if (const Json* gate = create_member(resolved, "qa_gate")) {
    const Json* accepted = create_member(*gate, "accepted");
    const bool is_accepted = accepted != nullptr && accepted->is_boolean() && accepted->get<bool>();
    const Json* policy = create_member(*gate, "policy");
    if (policy != nullptr && policy->is_string() && policy->get_ref<const std::string&>() == "required" && !is_accepted) {
      const Json* status = create_member(*gate, "status");
      const std::string state = status != nullptr && status->is_string() ? status->get<std::string>() : std::string();
      result["status"] = state == "failed" ? "failed" : state == "needs_fix" ? "needs_fix" : "incomplete";
      result["completion_state"] = "incomplete";
    }
    result["qa_accepted"] = is_accepted;
    if (const Json* next = create_member(*gate, "next_step")) result["next_step"] = *next;
    if (const Json* state_path = create_member(*gate, "run_state_path")) result["run_state_path"] = *state_path;
    result["qa_gate"] = *gate;
  }
  // A blank path names no template: the engine used its own look and nothing was adopted.
  if (const Json* path = oxv::json::pointer(resolved, "/template/path");
      path != nullptr && path->is_string() && !oxv::text::trim(path->get_ref<const std::string&>()).empty())
    result["template"] = {{"path", *path}, {"adopted", create_template_adopted(engine_warnings)}};
  result["resolved_params"] = std::move(resolved);
  return result;
}

}  // namespace office_engine
