// A template profile made in the test, standing in for the probe of a real file, so the contract rules
// can be driven slide by slide: cover, agenda, two content slides (the first with a writing prompt),
// closing. The template file itself is real (its bytes are hashed).
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/json.h"
#include "pptx_gen/template_contract/derive.h"

namespace contract_test {

inline oxv::Json slot(std::string key, std::string text, std::string shape_name = "Text 1",
                      oxv::Json cell = nullptr) {
  return {{"slot", key.substr(1)}, {"replacement_key", key}, {"text", text}, {"shape_id", 2},
          {"shape_name", shape_name}, {"table_cell", cell}};
}

inline oxv::Json slide(uint64_t n, std::string type, oxv::Json slots, oxv::Json notes = nullptr, bool fill = false) {
  return {{"source_index", n}, {"page_type", type}, {"xml_sha256", std::string(64, static_cast<char>('a' + n - 1))},
          {"text_slots", std::move(slots)}, {"notes", std::move(notes)}, {"invalid_fields", oxv::Json::array()},
          {"body_fill", {{"supported", fill}}}};
}

inline oxv::Json five_slide_profile() {
  oxv::Json slides = oxv::Json::array();
  slides.push_back(slide(1, "cover", {slot("@s1:title", "《智慧园区建设》开题报告"), slot("@s1:date", "2024年X月")}));
  slides.push_back(slide(2, "agenda", {slot("@s2:title", "目 录"), slot("@s2:items", "研究背景\n研究内容")}));
  slides.push_back(slide(3, "content", {slot("@s3:title", "研究背景"), slot("@s3:prompt", "请填写本项目的研究背景与意义")},
                         nullptr, true));
  slides.push_back(slide(4, "content", {slot("@s4:title", "研究内容")}, "Why this project matters now\nshort", true));
  slides.push_back(slide(5, "closing", {slot("@s5:title", "谢谢观看")}));
  return {{"schema", "oxvantis.template_profile.v1"}, {"source_canvas", {{"cx", 12192000}, {"cy", 6858000}}},
          {"source_slides", std::move(slides)}};
}

inline pptx_gen::template_contract::ProbeFn probe_of(oxv::Json profile) {
  return [profile](const std::filesystem::path&) -> oxv::Result<oxv::Json> { return profile; };
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

}  // namespace contract_test
