// Fuzzes the bounded package reader and the PPTX to PPTD walk: any bytes are opened as a package; every
// part is parsed as XML and read for its relationships; then the whole presentation is converted into a
// fresh temporary folder, removed after each input. Failures must be the reader's and the walk's own
// sentences; libFuzzer's malloc limit catches any inflation or allocation past the limits.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "pptd/convert/context.h"
#include "pptd/convert/convert.h"
#include "pptd/convert/ooxml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace pc = pptd::convert;
  auto package = pc::open_package(std::string(reinterpret_cast<const char*>(data), size));
  if (!package) {
    if (package.error().empty()) {
      fmt::print(stderr, "fuzz_pptd_ooxml: opening failed without a message\n");
      std::abort();
    }
    return 0;
  }
  for (const auto& [name, index] : package->index) {
    auto node = pc::parse_part_xml(*package, name);
    if (!node && node.error().empty()) std::abort();
    auto rels = pc::read_relationships(*package, name);
    if (!rels && rels.error().empty()) std::abort();
  }
  std::string folder = (std::filesystem::temp_directory_path() / "fuzz-pptd-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) return 0;
  {
    pc::ConversionContext context;
    context.package = std::move(*package);
    context.output_root = folder;
    auto summary = pc::convert_presentation(context);
    if (!summary && summary.error().empty()) {
      fmt::print(stderr, "fuzz_pptd_ooxml: conversion failed without a message\n");
      std::abort();
    }
    if (summary && (*summary)["page_count"].get<uint64_t>() > 500) std::abort();
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
