#include "pptd/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "common/fs.h"
#include "common/settings.h"
#include "common/text.h"
#include "pptd/check.h"
#include "pptd/convert/context.h"
#include "pptd/convert/convert.h"
#include "pptd/convert/ooxml.h"
#include "pptd/roundtrip/roundtrip.h"

namespace pptd::convert {

namespace fs = std::filesystem;

namespace {

std::atomic<uint64_t> g_import_counter{0};

constexpr std::string_view kFirstLimitation = "No round-trip fidelity guarantee";
constexpr std::string_view kPublishedLimitation =
    "PPTD view is lossy; source-preserving export is exact only for unmodified projects or explicitly supported "
    "single-run text edits";
constexpr std::string_view kAuditName = "import-report.json";

std::string import_staging_name() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return ".pptd-import-" + std::to_string(::getpid()) + "-" + std::to_string(nanos < 0 ? 0 : nanos) + "-" +
         std::to_string(g_import_counter.fetch_add(1));
}

std::string import_errno_text(int err) { return std::strerror(err); }

struct ImportRun {
  ImportRun() = default;
  ImportRun(const ImportRun&) = delete;
  ImportRun& operator=(const ImportRun&) = delete;
  ~ImportRun() {
    if (source_fd >= 0) ::close(source_fd);
  }

  oxv::Json report = oxv::Json::object();
  // The folder held open that the parent was reached below (the workspace, or the parent itself), for
  // the refusal of a link met.
  fs::path root;
  oxv::fs::BeneathDir parent;  // the output's parent, open
  std::string staging_name;    // below the parent
  std::string target_name;
  fs::path staging;            // what the report names: the canonical parent joined with the names
  fs::path target;
  oxv::fs::BeneathDir staged;  // the staging folder, open
  // Where the walk, the binding and the check write and read: a private folder of the program's, copied
  // into the staging folder once they are done.
  std::optional<oxv::fs::PrivateScratch> scratch;
  bool copied = false;          // the scratch folder went into the staging folder
  int source_fd = -1;           // the source as read at the start, kept for the binding
  bool losses_too_large = false;  // the walk's losses alone pass the generated-document limit
};

// A failed act below the parent: the fixed refusal naming the path for a link or a swapped folder met,
// else `what` and the system's text.
std::string import_beneath_text(const ImportRun& run, const fs::path& path, const oxv::fs::BeneathError& error,
                                std::string_view what) {
  if (error.link_met()) return oxv::fs::beneath_refusal_text(run.root, path, error, what);
  return std::string(what) + error.cause();
}

// Messages of the walk, the binding and the check name the files they wrote in the private folder; the
// report names the same files in the staging folder, where they are kept.
std::string import_staging_text(const ImportRun& run, std::string message) {
  if (!run.scratch) return message;
  const std::string from = run.scratch->path().string();
  const std::string to = run.staging.string();
  for (std::size_t at = message.find(from); at != std::string::npos; at = message.find(from, at + to.size())) {
    message.replace(at, from.size(), to);
  }
  return message;
}

// A file created below the staging folder, never replacing one, synced: write_new_file's steps through
// the folder's descriptor, its messages naming the file in the staging folder.
oxv::Status import_write_new(const ImportRun& run, std::string_view name, std::string_view bytes) {
  const fs::path shown = run.staging / name;
  auto opened = run.staged.open_file(name, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!opened) return oxv::fail(import_beneath_text(run, shown, opened.error(), "Cannot create " + shown.string() + ": "));
  const int fd = *opened;
  if (const int err = oxv::fs::write_all(fd, bytes); err != 0) {
    ::close(fd);
    return oxv::fail("Cannot write " + shown.string() + ": " + import_errno_text(err));
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return oxv::fail("Cannot write " + shown.string() + ": " + import_errno_text(err));
  }
  ::close(fd);
  return {};
}

oxv::Status import_write_json_new(const ImportRun& run, std::string_view name, const oxv::Json& value) {
  const std::string text = generated_json_text(value);
  if (text.size() > kMaxGeneratedDocumentBytes) return oxv::fail(std::string(kGeneratedDocumentTooLarge));
  return import_write_new(run, name, text);
}

// What the private folder holds so far goes into the staging folder, once.
oxv::Status import_copy_in(ImportRun& run) {
  if (run.copied || !run.scratch) return {};
  run.copied = true;
  auto copied = run.staged.copy_tree_in(run.scratch->path(), {});
  if (!copied) {
    const fs::path shown = run.staging / copied.error().relative;
    return oxv::fail(import_beneath_text(run, shown, copied.error(), "Cannot create " + shown.string() + ": "));
  }
  return {};
}

// The staging folder under the target's name, by one rename relative to the parent that never replaces
// anything. Nothing is looked at afterwards: the new project's name is anyone's to change from then on.
oxv::Status import_publish(const ImportRun& run) {
  auto renamed = run.parent.rename(run.staging_name, run.parent, run.target_name, /*no_replace=*/true);
  if (!renamed) {
    return oxv::fail(import_beneath_text(run, run.staging, renamed.error(), "Atomic no-overwrite publication failed: "));
  }
  return {};
}

// Reads the source through one descriptor opened without blocking and without following a link at its
// name: a FIFO named like the source is refused instead of stalling the import, and a link put at the
// resolved name since is refused. The descriptor is kept for the binding's second read.
oxv::Result<std::string> import_read_source(ImportRun& run, const fs::path& source) {
  auto opened = oxv::fs::open_regular_file(source, /*no_follow=*/true);
  if (!opened) {
    if (opened.error().not_regular) return oxv::fail("PPTX source is not a file");
    return oxv::fail("Cannot read source: " + opened.error().cause);
  }
  run.source_fd = *opened;
  auto bytes = oxv::fs::read_open_file(run.source_fd, kMaxSourceBytes);
  if (!bytes) {
    if (bytes.error().kind == oxv::fs::ReadErrorKind::too_large) return oxv::fail("PPTX exceeds 128 MiB input limit");
    return oxv::fail(bytes.error().cause);
  }
  return std::move(*bytes);
}

// A failure report is written whatever failed, a loss list too long for one document included: when the
// whole list would take the report past the generated-document limit, the report keeps the first entries
// that fit, and "loss_count" still counts them all.
void import_fit_loss_report(oxv::Json& report) {
  if (!report.contains("loss_report") || !report["loss_report"].is_array()) return;
  oxv::Json losses = std::move(report["loss_report"]);
  report["loss_report"] = oxv::Json::array();
  uint64_t size = generated_json_text(report).size() + 16;  // an empty list is written shorter than a full one
  std::size_t keep = 0;
  for (const oxv::Json& entry : losses) {
    const std::string text = generated_json_text(entry);
    const auto lines = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    size += text.size() + 4 * lines + 2;  // each line indented two levels deeper, and the separator
    if (size > kMaxGeneratedDocumentBytes) break;
    ++keep;
  }
  if (keep < losses.size()) losses.erase(losses.begin() + static_cast<std::ptrdiff_t>(keep), losses.end());
  report["loss_report"] = std::move(losses);
}

oxv::Status import_stage(ImportRun& run, const fs::path& source, const ImportOptions& options,
                         std::chrono::steady_clock::time_point started) {
  const fs::path work = run.scratch->path();
  std::error_code ec;
  if (!fs::create_directory(work / "pages", ec) || ec) return oxv::fail(ec ? ec.message() : "pages exists");
  if (!fs::create_directory(work / "media", ec) || ec) return oxv::fail(ec ? ec.message() : "media exists");
  OXV_TRY(std::string bytes, import_read_source(run, source));
  auto context = std::make_unique<ConversionContext>();
  context->cancelled = options.cancelled;
  const std::chrono::seconds budget =
      options.time_budget.value_or(std::chrono::seconds(import_time_budget_secs()));
  context->budget_secs = static_cast<uint64_t>(std::max<std::chrono::seconds::rep>(budget.count(), 0));
  context->deadline = started + budget;
  OXV_TRY_VOID(check_interrupted(*context));
  OXV_TRY(context->package, open_package(std::move(bytes)));
  const std::string source_sha = context->package.sha256;
  run.report["source_sha256"] = source_sha;
  context->output_root = work;
  auto summary = convert_presentation(*context);
  // "loss_report" keeps its early place in the report; the list is moved there, not copied.
  run.report["loss_count"] = context->losses.size();
  run.report["loss_report"] = oxv::Json(std::move(context->losses));
  run.losses_too_large = context->loss_report_bytes > kMaxGeneratedDocumentBytes;
  if (!summary) return oxv::fail(summary.error());
  OXV_TRY_VOID(check_interrupted(*context));
  OXV_TRY(oxv::Json preservation,
          pptd::roundtrip::retain_source_package_from(run.source_fd, work, source_sha, context->text_bindings,
                                                      [&context] { return check_interrupted(*context); }));
  run.report["source_preservation"] = std::move(preservation);
  run.report["view_lossy"] = true;
  for (const char* key : {"page_count", "size", "title", "image_count"}) {
    if (summary->is_object() && summary->contains(key)) run.report[key] = (*summary)[key];
  }
  OXV_TRY_VOID(check_interrupted(*context));
  OXV_TRY(oxv::Json validation,
          pptd::check_project(work / "presentation.pptd", [&context] { return check_interrupted(*context); }));
  run.report["validation"] = std::move(validation);
  if (run.report["validation"].value("ok", oxv::Json(false)) != oxv::Json(true)) {
    return oxv::fail("Native PPTD validation rejected converted project; inspect validation and loss_report");
  }
  run.report["ok"] = true;
  run.report["status"] = "converted_lossy";
  run.report["published"] = true;
  run.report["pptd_path"] = (run.target / "presentation.pptd").string();
  run.report["audit_path"] = (run.target / kAuditName).string();
  run.report["limitations"][0] = std::string(kPublishedLimitation);
  run.report["validation"]["path"] = (run.target / "presentation.pptd").string();
  run.report["validation"]["project_root"] = run.target.string();
  OXV_TRY_VOID(check_interrupted(*context));
  OXV_TRY_VOID(import_copy_in(run));
  OXV_TRY_VOID(import_write_json_new(run, kAuditName, run.report));
  // The last look before the project appears under its name: a run stopped by now gets nothing.
  OXV_TRY_VOID(check_interrupted(*context));
  return import_publish(run);
}

// The output's parent, open: below the workspace held open when there is one (no link followed on the
// way), else by its canonical path. Sets the run's root, parent and their names.
oxv::Status import_open_parent(ImportRun& run, const fs::path& output, const ImportOptions& options) {
  fs::path parent = output.parent_path();
  if (parent.empty()) parent = ".";
  if (!options.workspace) {
    std::error_code ec;
    const fs::path canonical_parent = fs::canonical(parent, ec);
    if (ec) return oxv::fail("Output parent must already exist: " + ec.message());
    if (!fs::is_directory(canonical_parent, ec)) return oxv::fail("Output parent must be a directory");
    auto opened = oxv::fs::BeneathDir::open(canonical_parent);
    if (!opened) return oxv::fail("Output parent must already exist: " + opened.error());
    run.root = canonical_parent;
    run.parent = std::move(*opened);
    run.target = canonical_parent / output.filename();
    return {};
  }
  run.root = options.workspace.root;
  const fs::path absolute = (parent.is_absolute() ? parent : options.workspace.root / parent).lexically_normal();
  const auto relative = oxv::fs::relative_below(absolute, options.workspace.root);
  if (!relative) {
    oxv::fs::BeneathError outside{EXDEV, absolute, {}};
    return oxv::fail(oxv::fs::beneath_refusal_text(run.root, absolute, outside, ""));
  }
  const fs::path shown = relative->empty() ? options.workspace.root : options.workspace.root / *relative;
  auto opened = options.workspace.dir->open_dir(*relative);
  if (!opened) {
    const oxv::fs::BeneathError& error = opened.error();
    if (error.link_met()) return oxv::fail(oxv::fs::beneath_refusal_text(run.root, shown, error, ""));
    if (error.code == ENOTDIR) {
      // A file where the parent should be, not a link met on the way (the walk tells those apart).
      auto what = options.workspace.dir->stat(*relative);
      if (what && !S_ISDIR(what->st_mode) && !S_ISLNK(what->st_mode)) return oxv::fail("Output parent must be a directory");
    }
    return oxv::fail("Output parent must already exist: " + error.cause());
  }
  run.parent = std::move(*opened);
  run.target = shown / output.filename();
  return {};
}

}  // namespace

uint64_t import_time_budget_secs() { return oxv::settings::get_u64(kImportTimeBudgetSetting, 120, 1, 3600); }

oxv::Result<oxv::Json> convert_project(const fs::path& source_path, const fs::path& output,
                                       const ImportOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  std::error_code ec;
  const fs::path source = fs::canonical(source_path, ec);
  if (ec) return oxv::fail("Cannot resolve PPTX source: " + ec.message());
  if (!oxv::text::equal_ignoring_ascii_case(source.extension().string(), ".pptx")) {
    return oxv::fail("Source must use .pptx extension");
  }
  const fs::path name = output.filename();
  if (name.empty() || name == "." || name == "..") return oxv::fail("Output must name a new project directory");
  for (const auto& part : output) {
    if (part == "..") return oxv::fail("Output path cannot contain ..");
  }
  ImportRun run;
  OXV_TRY_VOID(import_open_parent(run, output, options));
  run.target_name = name.string();
  // Looked at below the parent held open, without following a link: anything there, a dangling link
  // included, is never replaced.
  if (auto there = run.parent.stat(run.target_name); there) {
    return oxv::fail("Output already exists; conversion never overwrites it");
  } else if (!there.error().not_found()) {
    return oxv::fail(import_beneath_text(run, run.target, there.error(), ""));
  }
  auto scratch = oxv::fs::PrivateScratch::make("pptd-import");
  if (!scratch) return oxv::fail("Cannot create conversion staging directory: " + scratch.error());
  run.scratch.emplace(std::move(*scratch));
  run.staging_name = import_staging_name();
  run.staging = run.target.parent_path() / run.staging_name;
  if (auto made = run.parent.make_dir(run.staging_name); !made) {
    return oxv::fail(import_beneath_text(run, run.staging, made.error(), "Cannot create conversion staging directory: "));
  }
  auto staged = run.parent.open_dir(run.staging_name);
  if (!staged) {
    // Made a moment ago and not a folder now: something was swapped in at its name.
    return oxv::fail(import_beneath_text(run, run.staging, staged.error(), "Cannot create conversion staging directory: "));
  }
  run.staged = std::move(*staged);

  oxv::Json& report = run.report;
  report["ok"] = false;
  report["status"] = "failed";
  report["format"] = "pptd-v2";
  report["operation"] = "pptx-to-pptd";
  report["converter"] = "oxvantis-bounded-ooxml-v1";
  report["lossy"] = true;
  report["source_path"] = source.string();
  report["output_path"] = run.target.string();
  report["published"] = false;
  report["audit_path"] = (run.staging / kAuditName).string();
  report["loss_report"] = oxv::Json::array();
  report["limitations"] = oxv::Json::array({std::string(kFirstLimitation),
                                             "Theme style matrix and table style identities are not resolved",
                                             "Groups retain translated children but not scaling/rotation semantics",
                                             "SmartArt, unsupported graphic objects, animations and complex charts are reported as losses",
                                             "Only cached chart data is imported; workbook formulas are never evaluated"});

  auto staged_project = import_stage(run, source, options, started);
  if (staged_project) return report;
  if (staged_project.error() == kConversionCancelled) {
    // The user stopped the run: no project and no half-made folder stay behind. The folder is emptied
    // through its own descriptor, then its entry goes (a link put at its name is removed itself).
    if (auto entries = run.staged.list(); entries) {
      for (const auto& entry : *entries) (void)run.staged.remove_all(entry.name);
    }
    (void)run.parent.remove(run.staging_name);
    return oxv::fail(std::string(kConversionCancelled));
  }

  report["ok"] = false;
  report["published"] = false;
  report["status"] = "failed";
  report["error"] = import_staging_text(run, staged_project.error());
  report["audit_path"] = (run.staging / kAuditName).string();
  report.erase("pptd_path");
  if (report.contains("validation") && report["validation"].is_object()) {
    report["validation"]["path"] = (run.staging / "presentation.pptd").string();
    report["validation"]["project_root"] = run.staging.string();
  }
  // What the walk wrote stays as the audit of the attempt; a copy that fails leaves what it got to, and
  // the report says why the import failed.
  (void)import_copy_in(run);
  if (auto there = run.staged.exists(kAuditName); there && *there) {
    if (auto removed = run.staged.remove(kAuditName); !removed) {
      return oxv::fail(import_beneath_text(run, run.staging / kAuditName, removed.error(),
                                           "Cannot update failed conversion audit: "));
    }
  }
  // Written as it is whenever it can fit, which is the only time the text is made.
  if (!run.losses_too_large) {
    if (const std::string text = generated_json_text(report); text.size() <= kMaxGeneratedDocumentBytes) {
      OXV_TRY_VOID(import_write_new(run, kAuditName, text));
      return report;
    }
  }
  import_fit_loss_report(report);
  OXV_TRY_VOID(import_write_json_new(run, kAuditName, report));
  return report;
}

}  // namespace pptd::convert
