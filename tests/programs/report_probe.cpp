// Runs the report writer the way its tool does, on files on disk: reads the specification (JSON text) of
// the first argument, reads every source's file (a relative path counts from the specification's folder),
// binds each source to the SHA-256 of its bytes, checks the structure, verifies every claim and renders.
// Prints one line: {"verification": {"total_claims", "verified_claims", "failures"}, "outputs":
// {"markdown", "docx", "manifest"} (SHA-256 of each output)} or {"error": "<text>"} at the first refusal.
// With a second argument, the three outputs are also written into that folder as report.md, report.docx
// and report.manifest.json.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "common/crypto.h"
#include "common/json.h"
#include "report_writer/claim_verify.h"
#include "report_writer/report_render.h"

namespace {

bool probe_read(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

bool probe_write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

int probe_refuse(const std::string& text) {
  std::cout << oxv::json::compact(oxv::Json{{"error", text}}) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: report_probe SPEC.json [OUT_DIR]\n");
    return 2;
  }
  const std::filesystem::path spec_path = argv[1];
  std::string text;
  if (!probe_read(spec_path, text)) {
    std::fprintf(stderr, "report_probe: cannot read %s\n", argv[1]);
    return 2;
  }
  auto spec = report_writer::read_report_spec_text(text);
  if (!spec) return probe_refuse("report_spec_invalid: " + spec.error());

  report_writer::SourceBytes bytes;
  for (auto& [id, source] : spec->sources) {
    std::filesystem::path file = source.path;
    if (file.is_relative()) file = spec_path.parent_path() / file;
    std::string data;
    if (!probe_read(file, data)) return probe_refuse("report_source_unreadable: " + file.string());
    source.sha256 = oxv::crypto::sha256_hex(data);
    bytes.emplace(id, std::move(data));
  }

  if (auto valid = report_writer::validate(*spec); !valid) return probe_refuse(valid.error());
  auto verification = report_writer::verify_all_claims(*spec, bytes);
  if (!verification) return probe_refuse(verification.error());
  auto rendered = report_writer::render(*spec);
  if (!rendered) return probe_refuse(rendered.error());

  const std::string manifest = oxv::json::pretty(rendered->manifest);
  oxv::Json out = oxv::Json::object();
  out["verification"] = oxv::Json{{"total_claims", verification->total_claims},
                                  {"verified_claims", verification->verified_claims},
                                  {"failures", verification->failures}};
  out["outputs"] = oxv::Json{{"markdown", oxv::crypto::sha256_hex(rendered->markdown)},
                             {"docx", oxv::crypto::sha256_hex(rendered->docx)},
                             {"manifest", oxv::crypto::sha256_hex(manifest)}};
  if (argc > 2) {
    const std::filesystem::path folder = argv[2];
    std::filesystem::create_directories(folder);
    if (!probe_write(folder / "report.md", rendered->markdown) || !probe_write(folder / "report.docx", rendered->docx) ||
        !probe_write(folder / "report.manifest.json", manifest)) {
      std::fprintf(stderr, "report_probe: cannot write into %s\n", argv[2]);
      return 2;
    }
  }
  std::cout << oxv::json::compact(out) << "\n";
  return 0;
}
