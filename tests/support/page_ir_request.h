// A small "ppt_create" request drawn from Page IR, as an agent's office_job gives it: three pages, each a
// title text box, "best_effort" quality policy. Tests and benchmarks that need a quick real deck use it.
#pragma once
#include <string>

#include "common/json.h"

namespace oxv::testing {

inline oxv::Json page_ir_title_request(const std::string& save_path) {
  oxv::Json outline = oxv::Json::array(), pages = oxv::Json::array();
  for (const char* title : {"年度经营回顾", "三个关键结论", "下一步行动"}) {
    outline.push_back({{"title", title}});
    oxv::Json text = {{"id", "title"}, {"kind", "text"}, {"overflow", "fail"},
                      {"bounds", {{"x", 48}, {"y", 40}, {"w", 864}, {"h", 72}}}, {"text", title},
                      {"style", {{"role", "title"}, {"font_size", 36}, {"color", "#1F2937"}}}};
    pages.push_back({{"elements", oxv::Json::array({text})}});
  }
  return {{"qa_policy", "best_effort"}, {"save_path", save_path}, {"outline", outline},
          {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}}}};
}

}  // namespace oxv::testing
