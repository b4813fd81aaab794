// Requests and files the deck engine tests share: small outline pages, images written to a temporary
// folder, and the entries of a written deck.
#pragma once
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "../pptx_test_images.h"
#include "../pptx_test_office.h"
#include "common/json.h"
#include "common/zip.h"

namespace engine_test {

using oxv::Json;

// Extra keys are set last, so they are added to the page or replace its type or title: a cover
// with notes has three keys.
inline Json page(const std::string& type, const std::string& title, Json extra = Json::object()) {
  Json p = {{"page_type", type}, {"title", title}};
  for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
  return p;
}

// The extra keys go to the top level of the request, beside the outline. They are set after the
// pages, so an extra named outline would replace them.
inline Json outline_request(std::vector<Json> pages, Json extra = Json::object()) {
  // An explicit array, so that a request without pages has an empty outline rather than null.
  Json r = {{"outline", Json::array()}};
  for (auto& p : pages) r["outline"].push_back(std::move(p));
  for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
  return r;
}

// The four values are repeated in the workbook check of the end-to-end test, which fails if they
// change only here.
inline Json simple_chart(const std::string& type, const std::string& title) {
  return {{"type", type}, {"title", title}, {"categories", {"Q1", "Q2", "Q3", "Q4"}},
          {"series", {{{"name", "Revenue"}, {"values", {12, 18, 15, 22}}}}}};
}

// Rows are told apart by number: row 0 gives 华东 1, Q1 and 100, and the last of 40 gives 华东 40, Q4
// and 139. The end-to-end test searches for those labels.
inline Json long_table(int rows) {
  Json table = {{"headers", {"地区", "季度", "收入（万元）", "说明"}}, {"rows", Json::array()}};
  for (int r = 0; r < rows; ++r)
    table["rows"].push_back({"华东 " + std::to_string(r + 1), "Q" + std::to_string(r % 4 + 1),
                             std::to_string(100 + r), "渠道扩张带来的新增收入与续约"});
  return table;
}

// (name, compression method: 0 stored, 8 deflated) of every entry, in archive order.
inline std::vector<std::pair<std::string, uint16_t>> entry_methods(const std::string& bytes) {
  std::vector<std::pair<std::string, uint16_t>> out;
  auto reader = oxv::zip::Reader::from_view(bytes);
  EXPECT_TRUE(reader.has_value()) << (reader ? "" : reader.error());
  // The expectation above records the failure but does not stop, so the function returns an empty
  // list itself before the reader is used.
  if (!reader) return out;
  for (const auto& e : reader->entries()) out.emplace_back(e.name, e.method);
  return out;
}

// Gives an empty string when the archive cannot be opened, the entry is not there or reading it
// fails. An entry that is really empty looks the same, so a caller that must tell them apart needs
// another check.
inline std::string entry_bytes(const std::string& archive, const std::string& name) {
  auto reader = oxv::zip::Reader::from_view(archive);
  if (!reader) return {};
  auto index = reader->find(name);
  if (!index) return {};
  auto data = reader->read(*index);
  return data ? *data : std::string();
}

}  // namespace engine_test
