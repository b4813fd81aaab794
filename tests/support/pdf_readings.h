// What tests hold a PDF reader's text against: pdftotext's reading of a file's bytes (all pages or
// one), the words of a text, whether it holds a noncharacter, and the outcome of one page claim through
// the report writer's check; and page claims as a model writes them for report_create.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/process.h"
#include "common/text.h"
#include "report_writer/claim_verify.h"

namespace oxv::testing {

// The text split at white space.
inline std::vector<std::string> text_words(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The text's words with one space between them.
inline std::string spaced_words(std::string_view text) {
  std::string out;
  for (const std::string& word : text_words(text)) out += (out.empty() ? "" : " ") + word;
  return out;
}

// Whether the text holds a noncharacter (U+FDD0..U+FDEF, the last two code points of every plane) or a
// surrogate.
inline bool has_noncharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = oxv::text::char_at(text, i);
    const char32_t c = ch.c;
    if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE || (c >= 0xD800 && c <= 0xDFFF)) return true;
    i += ch.len;
  }
  return false;
}

// pdftotext's text (UTF-8, its reading order) of the PDF `pdf`, of page `page` alone when given. The
// test fails, saying how to install it, when pdftotext is missing or fails.
inline std::string pdftotext_of(const std::string& pdf, std::optional<std::size_t> page = std::nullopt) {
  const auto program = oxv::process::find_in_path("pdftotext");
  if (!program) {
    ADD_FAILURE() << "pdftotext is missing: apt-get install poppler-utils";
    return {};
  }
  static std::atomic<unsigned> made{0};
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("oxv-pdftotext-" + std::to_string(::getpid()) + "-" + std::to_string(made++) + ".pdf");
  std::ofstream(file, std::ios::binary) << pdf;
  std::vector<std::string> args = {program->string(), "-enc", "UTF-8"};
  if (page) args.insert(args.end(), {"-f", std::to_string(*page), "-l", std::to_string(*page)});
  args.insert(args.end(), {file.string(), "-"});
  oxv::process::RunOptions options;
  options.timeout = std::chrono::seconds(60);
  const auto run = oxv::process::run(args, options);
  std::error_code ec;
  std::filesystem::remove(file, ec);
  EXPECT_TRUE(run && run->success()) << "pdftotext failed";
  return run ? run->out : std::string();
}

// "ok", or the reason the one claim quoting `quote` on page `page` of `pdf` failed (without the claim
// id), as the report writer's check gives it.
inline std::string page_claim(const std::string& pdf, const std::string& quote, uint64_t page = 1) {
  namespace rw = report_writer;
  rw::ReportSpec spec;
  spec.title = "t";
  spec.sources["s"] = rw::SourceRef{.path = "r.pdf", .sha256 = "", .kind = std::nullopt};
  rw::Claim claim;
  claim.id = "c";
  claim.statement = "statement";
  claim.source = "s";
  claim.locator = rw::ClaimLocator{rw::ClaimLocator::Page{page}};
  claim.source_text = quote;
  spec.claims.push_back(std::move(claim));
  const auto out = rw::verify_all_claims(spec, rw::SourceBytes{{"s", pdf}});
  if (!out) return "error: " + out.error();
  if (out->verified_claims == 1) return "ok";
  return out->failed_claims.empty() ? "<no failure>" : out->failed_claims.front().reason;
}

// A claim of report_create's spec quoting `quote` on page `page` of source `source`, in section "s".
inline oxv::Json report_page_claim(const std::string& id, const std::string& source, uint64_t page,
                                   const std::string& quote) {
  return {{"id", id},         {"section", "s"}, {"statement", "结论 " + id}, {"source", source},
          {"locator", {{"kind", "page"}, {"page", page}}}, {"source_text", quote}};
}

// report_create's spec of these sources and claims, all in the one section "s".
inline oxv::Json report_spec_of(const std::string& title, const oxv::Json& sources, const oxv::Json& claims) {
  oxv::Json ids = oxv::Json::array();
  for (const oxv::Json& claim : claims) ids.push_back(claim["id"]);
  return {{"title", title},
          {"sources", sources},
          {"sections", {{{"id", "s"}, {"heading", "核对"}, {"claims", ids}}}},
          {"claims", claims}};
}

}  // namespace oxv::testing
