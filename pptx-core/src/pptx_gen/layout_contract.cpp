#include "pptx_gen/layout_contract.h"

#include <initializer_list>
#include <string_view>

#include "pptx_gen/layout_variant.h"
#include "pptx_gen/page_type.h"

namespace pptx_gen::layout_contract {

namespace {

struct LayoutContractGroup {
  std::string_view label;
  std::initializer_list<PageType::Value> page_types;
};

}  // namespace

std::string controlled_layout_prompt_list() {
  const LayoutContractGroup groups[] = {
      {"cover", {PageType::Cover}},
      {"key-message", {PageType::KeyMessage}},
      {"content/visual-story", {PageType::Content, PageType::VisualStory}},
      {"comparison/data-report", {PageType::Comparison, PageType::DataReport}},
      {"agenda/process/section", {PageType::Agenda, PageType::Process, PageType::Section}},
      {"closing", {PageType::Closing}},
  };
  std::string out;
  for (const auto& group : groups) {
    if (!out.empty()) out += "；";
    out += group.label;
    out += "=`";
    bool first = true;
    for (std::size_t i = 0; i < LayoutVariant::kCount; ++i) {
      const LayoutVariant variant(static_cast<LayoutVariant::Value>(i));
      bool serves = false;
      for (auto page_type : group.page_types) serves = serves || variant.is_valid_for(page_type);
      if (!serves) continue;
      if (!first) out += '|';
      out += variant.as_slug();
      first = false;
    }
    out += '`';
  }
  return out;
}

}  // namespace pptx_gen::layout_contract
