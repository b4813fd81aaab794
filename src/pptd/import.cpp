#include "pptd/import.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "common/fs.h"
#include "common/settings.h"
#include "common/text.h"
#include "pptd/check.h"
#include "pptd/convert/context.h"
#include "pptd/convert/convert.h"
#include "pptd/convert/ooxml.h"
#include "pptd/roundtrip/roundtrip.h"
#include "pptx_gen/native_edit/project.h"

namespace pptd::convert {

namespace fs = std::filesystem;

namespace {

std::atomic<uint64_t> g_import_counter{0};

constexpr std::string_view kFirstLimitation = "No round-trip fidelity guarantee";
constexpr std::string_view kPublishedLimitation =
    "PPTD view is lossy; source-preserving export is exact only for unmodified projects or explicitly supported "
    "single-run text edits";

fs::path import_staging_name(const fs::path& parent) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return parent / (".pptd-import-" + std::to_string(::getpid()) + "-" + std::to_string(nanos < 0 ? 0 : nanos) + "-" +
                   std::to_string(g_import_counter.fetch_add(1)));
}

// Reads the source through one descriptor opened without blocking, so a FIFO named like the source is
// refused instead of stalling the import.
oxv::Result<std::string> import_read_source(const fs::path& source) {
  auto opened = oxv::fs::open_regular_file(source);
  if (!opened) {
    const std::string& cause = opened.error().cause;
    if (cause == oxv::fs::kNotRegularFile || cause == std::strerror(EISDIR)) return oxv::fail("PPTX source is not a file");
    return oxv::fail("Cannot read source: " + cause);
  }
  auto bytes = oxv::fs::read_open_file(*opened, kMaxSourceBytes);
  ::close(*opened);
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

struct ImportRun {
  oxv::Json report = oxv::Json::object();
  fs::path staging;
  fs::path target;
  bool losses_too_large = false;  // the walk's losses alone pass the generated-document limit
};

oxv::Status import_stage(ImportRun& run, const fs::path& source, const ImportOptions& options,
                         std::chrono::steady_clock::time_point started) {
  std::error_code ec;
  if (!fs::create_directory(run.staging / "pages", ec) || ec) return oxv::fail(ec ? ec.message() : "pages exists");
  if (!fs::create_directory(run.staging / "media", ec) || ec) return oxv::fail(ec ? ec.message() : "media exists");
  OXV_TRY(std::string bytes, import_read_source(source));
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
  context->output_root = run.staging;
  auto summary = convert_presentation(*context);
  // "loss_report" keeps its early place in the report; the list is moved there, not copied.
  run.report["loss_count"] = context->losses.size();
  run.report["loss_report"] = oxv::Json(std::move(context->losses));
  run.losses_too_large = context->loss_report_bytes > kMaxGeneratedDocumentBytes;
  if (!summary) return oxv::fail(summary.error());
  OXV_TRY_VOID(check_interrupted(*context));
  OXV_TRY(oxv::Json preservation,
          pptd::roundtrip::retain_source_package(source, run.staging, source_sha, context->text_bindings,
                                                 [&context] { return check_interrupted(*context); }));
  run.report["source_preservation"] = std::move(preservation);
  run.report["view_lossy"] = true;
  for (const char* key : {"page_count", "size", "title", "image_count"}) {
    if (summary->is_object() && summary->contains(key)) run.report[key] = (*summary)[key];
  }
  OXV_TRY_VOID(check_interrupted(*context));
  OXV_TRY(oxv::Json validation,
          pptd::check_project(run.staging / "presentation.pptd", [&context] { return check_interrupted(*context); }));
  run.report["validation"] = std::move(validation);
  if (run.report["validation"].value("ok", oxv::Json(false)) != oxv::Json(true)) {
    return oxv::fail("Native PPTD validation rejected converted project; inspect validation and loss_report");
  }
  run.report["ok"] = true;
  run.report["status"] = "converted_lossy";
  run.report["published"] = true;
  run.report["pptd_path"] = (run.target / "presentation.pptd").string();
  run.report["audit_path"] = (run.target / "import-report.json").string();
  run.report["limitations"][0] = std::string(kPublishedLimitation);
  run.report["validation"]["path"] = (run.target / "presentation.pptd").string();
  run.report["validation"]["project_root"] = run.target.string();
  OXV_TRY_VOID(check_interrupted(*context));
  OXV_TRY_VOID(write_json_new(run.staging / "import-report.json", run.report));
  // The last look before the project appears under its name: a run stopped by now gets nothing.
  OXV_TRY_VOID(check_interrupted(*context));
  return pptx_gen::native_edit::publish_new_directory(run.staging, run.target);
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
  fs::path parent = output.parent_path();
  if (parent.empty()) parent = ".";
  const fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec) return oxv::fail("Output parent must already exist: " + ec.message());
  if (!fs::is_directory(canonical_parent, ec)) return oxv::fail("Output parent must be a directory");
  ImportRun run;
  run.target = canonical_parent / name;
  struct stat st{};
  if (::lstat(run.target.c_str(), &st) == 0) return oxv::fail("Output already exists; conversion never overwrites it");
  if (errno != ENOENT) return oxv::fail(std::strerror(errno));
  run.staging = import_staging_name(canonical_parent);
  if (::mkdir(run.staging.c_str(), 0777) != 0) {
    return oxv::fail("Cannot create conversion staging directory: " + std::string(std::strerror(errno)));
  }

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
  report["audit_path"] = (run.staging / "import-report.json").string();
  report["loss_report"] = oxv::Json::array();
  report["limitations"] = oxv::Json::array({std::string(kFirstLimitation),
                                             "Theme style matrix and table style identities are not resolved",
                                             "Groups retain translated children but not scaling/rotation semantics",
                                             "SmartArt, unsupported graphic objects, animations and complex charts are reported as losses",
                                             "Only cached chart data is imported; workbook formulas are never evaluated"});

  auto staged = import_stage(run, source, options, started);
  if (staged) return report;
  if (staged.error() == kConversionCancelled) {
    // The user stopped the run: no project and no half-made folder stay behind.
    (void)oxv::fs::remove_all(run.staging);
    return oxv::fail(std::string(kConversionCancelled));
  }

  report["ok"] = false;
  report["published"] = false;
  report["status"] = "failed";
  report["error"] = staged.error();
  report["audit_path"] = (run.staging / "import-report.json").string();
  report.erase("pptd_path");
  if (report.contains("validation") && report["validation"].is_object()) {
    report["validation"]["path"] = (run.staging / "presentation.pptd").string();
    report["validation"]["project_root"] = run.staging.string();
  }
  const fs::path audit = run.staging / "import-report.json";
  if (::lstat(audit.c_str(), &st) == 0 && ::unlink(audit.c_str()) != 0) {
    return oxv::fail("Cannot update failed conversion audit: " + std::string(std::strerror(errno)));
  }
  // Written as it is whenever it can fit, which is the only time the text is made.
  if (!run.losses_too_large) {
    if (const std::string text = generated_json_text(report); text.size() <= kMaxGeneratedDocumentBytes) {
      OXV_TRY_VOID(write_new_file(audit, text));
      return report;
    }
  }
  import_fit_loss_report(report);
  OXV_TRY_VOID(write_json_new(audit, report));
  return report;
}

}  // namespace pptd::convert
