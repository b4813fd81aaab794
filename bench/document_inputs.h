// The inputs of the Word extraction benchmarks: a DOCX LibreOffice writes from a generated flat ODT (about
// 300 KB of text with tables, made once per process) and a 30 MB document.xml of paragraphs and tables.
// LibreOffice (soffice) must be installed.
#pragma once
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/tools/document/frame.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/zip.h"
#include "document_readers/ooxml_package.h"
#include "document_readers/word_body.h"
#include "document_readers/word_extract.h"

namespace oxv_bench {

namespace fs = std::filesystem;
namespace doc = document_readers;

inline fs::path bench_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / fmt::format("oxv-document-bench-{}", ::getpid());
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Sections of the flat ODT: as many as keep the extraction (Markdown and block JSON together) inside
// word_extract's output budget, so that the whole document is read, not cut short. This is the document
// the comparison calls 300 pages; the growth table scales the sections with the pages.
inline constexpr int kBenchSections = 150;
inline constexpr int kBenchPages = 300;

// A flat ODT of headed sections of paragraphs and a table every tenth section.
inline std::string bench_fodt(int sections = kBenchSections) {
  std::string body;
  for (int s = 0; s < sections; ++s) {
    body += fmt::format("<text:h text:outline-level=\"1\">Section {}</text:h>", s);
    for (int p = 0; p < 5; ++p) {
      body += "<text:p>";
      for (int w = 0; w < 60; ++w) body += fmt::format("word{} ", (s * 7 + p * 3 + w) % 97);
      body += "</text:p>";
    }
    if (s % 10 == 0) {
      body += "<table:table table:name=\"T" + std::to_string(s) + "\"><table:table-column table:number-columns-repeated=\"3\"/>";
      for (int r = 0; r < 8; ++r) {
        body += "<table:table-row>";
        for (int c = 0; c < 3; ++c) body += fmt::format("<table:table-cell><text:p>cell {} {}</text:p></table:table-cell>", r, c);
        body += "</table:table-row>";
      }
      body += "</table:table>";
    }
  }
  return R"(<?xml version="1.0" encoding="UTF-8"?><office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
         R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" )"
         R"(office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text"><office:body><office:text>)" +
         body + "</office:text></office:body></office:document>";
}

// The LibreOffice DOCX of `sections` sections, made once per process.
inline fs::path bench_docx(int sections = kBenchSections) {
  static std::map<int, fs::path> made;
  if (const auto found = made.find(sections); found != made.end()) return found->second;
  const fs::path docx = [sections] {
    const std::string stem = sections == kBenchSections ? "bench" : fmt::format("bench-{}", sections);
    const fs::path fodt = bench_dir() / (stem + ".fodt");
    (void)oxv::fs::write_file_atomic(fodt, bench_fodt(sections));
    oxv::process::RunOptions options;
    options.timeout = std::chrono::seconds(300);
    auto soffice = oxv::process::find_in_path("soffice");
    if (!soffice) {
      std::fprintf(stderr, "document_bench: soffice is missing (apt-get install libreoffice-writer-nogui)\n");
      std::exit(1);
    }
    auto out = oxv::process::run({soffice->string(), "-env:UserInstallation=file://" + (bench_dir() / "profile").string(),
                                  "--headless", "--convert-to", "docx", "--outdir", bench_dir().string(), fodt.string()},
                                 options);
    if (!out || !out->success()) {
      std::fprintf(stderr, "document_bench: soffice failed\n");
      std::exit(1);
    }
    return bench_dir() / (stem + ".docx");
  }();
  made.emplace(sections, docx);
  return docx;
}

// A document.xml of about 30 MB in the WordprocessingML namespace: paragraphs of runs, and tables.
inline const std::string& bench_big_part() {
  static const std::string xml = [] {
    std::string out = "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
    int i = 0;
    while (out.size() < (30u << 20)) {
      if (i % 20 == 0) {
        // A grid as Word writes one; python-docx refuses a table without it.
        out += "<w:tbl><w:tblGrid><w:gridCol/><w:gridCol/><w:gridCol/><w:gridCol/></w:tblGrid>";
        for (int r = 0; r < 5; ++r) {
          out += "<w:tr>";
          for (int c = 0; c < 4; ++c) out += fmt::format("<w:tc><w:p><w:r><w:t>c{}</w:t></w:r></w:p></w:tc>", r * 4 + c);
          out += "</w:tr>";
        }
        out += "</w:tbl>";
      }
      out += fmt::format("<w:p><w:r><w:t xml:space=\"preserve\">paragraph {} with some words </w:t></w:r>"
                         "<w:r><w:rPr><w:b/></w:rPr><w:t>bold</w:t></w:r></w:p>",
                         i++);
    }
    return out + "</w:body></w:document>";
  }();
  return xml;
}

inline doc::InputDocument bench_input(const fs::path& path) {
  doc::InputDocument input;
  input.path = path;
  input.bytes = *oxv::fs::read_file(path);
  input.sha256 = "0";
  return input;
}

inline long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace oxv_bench
