// report_create: a cited report from local mixed documents (PDF, DOCX, XLSX, PNG). Every source is bound
// to the SHA-256 of its bytes on disk and must begin as a file of its kind; the sources a claim cites are
// held in memory (256 MiB together at most, beside the per-file cap) and every claim's locator is
// re-checked against their bytes, the others only hashed. Reading and checking stop on the run's cancel
// and after 120 s. The report is written as Markdown, a DOCX package and a manifest into a folder of the
// workspace, made and held open below the workspace so that no link, planted or swapped in during the
// call, carries a file outside; each file is registered in the artifact store, which reaches it without
// following a link. Answers with artifact ids and counts, never file contents.
#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "agent/builtin_tools.h"
#include "artifact_store/store.h"
#include "common/json.h"

namespace agent::tools::report {

class ReportCreateTool : public tool::BuiltinTool {
 public:
  ReportCreateTool() : BuiltinTool("report_create") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

// Registers one report file of the workspace as a verified project artifact. `file` is the path it was
// written at below the canonical workspace, taken as it is (never resolved); the store measures the file
// it reaches there without following any link.
agent_records::tool::ToolResult<artifact_store::ArtifactRecord> register_report_artifact(
    artifact_store::ArtifactStore& store, const std::string& project_id, const std::string& session_id,
    const std::string& run_id, const std::filesystem::path& workspace, const std::filesystem::path& file,
    std::string_view media_type);

}  // namespace agent::tools::report
