// Reading generated slide XML back in tests: every slide is parsed with our pull reader, which also
// collects the shape ids, shape names and run texts the assertions look at.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/xml.h"

namespace pptx_test {

struct SlideFacts {
  bool well_formed = false;
  std::string error;
  std::vector<uint32_t> ids;  // every cNvPr id in document order (the group's 1 included)
  std::vector<std::string> names;
  std::vector<std::string> texts;  // a:t contents in order
  std::map<std::string, int> name_count;

  int count(const std::string& name) const {
    auto it = name_count.find(name);
    return it == name_count.end() ? 0 : it->second;
  }
  bool has_text(const std::string& text) const {
    for (const auto& t : texts)
      if (t == text) return true;
    return false;
  }
  // Duplicated ids, empty when every id is unique.
  std::vector<uint32_t> duplicate_ids() const {
    std::set<uint32_t> seen;
    std::vector<uint32_t> dups;
    for (uint32_t id : ids)
      if (!seen.insert(id).second) dups.push_back(id);
    return dups;
  }
};

inline SlideFacts read_slide(std::string_view xml) {
  SlideFacts facts;
  oxv::xml::Tokenizer tokenizer(xml);
  bool in_text = false;
  while (true) {
    auto event = tokenizer.next();
    if (!event) {
      facts.error = event.error();
      return facts;
    }
    const oxv::xml::Event& e = **event;
    if (e.kind == oxv::xml::EventKind::end_of_input) break;
    if (e.kind == oxv::xml::EventKind::start_element || e.kind == oxv::xml::EventKind::empty_element) {
      if (e.name.qualified == "p:cNvPr") {
        const auto* id = e.attribute("id");
        const auto* name = e.attribute("name");
        facts.ids.push_back(id ? static_cast<uint32_t>(std::stoul(std::string(id->value))) : 0);
        facts.names.emplace_back(name ? name->value : "");
        ++facts.name_count[facts.names.back()];
      }
      in_text = e.kind == oxv::xml::EventKind::start_element && e.name.qualified == "a:t";
      if (in_text) facts.texts.emplace_back();
    } else if (e.kind == oxv::xml::EventKind::text && in_text) {
      facts.texts.back() += e.text;
    } else if (e.kind == oxv::xml::EventKind::end_element) {
      in_text = false;
    }
  }
  facts.well_formed = true;
  return facts;
}

}  // namespace pptx_test
