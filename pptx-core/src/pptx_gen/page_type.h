// The role of an outline page (cover, agenda, ..., closing), parsed from English slugs and Chinese words.
// The outline reader, deck editing, layout variants and layout planning, and the title block's
// header-intent label all use it.
#pragma once
#include <cstdint>
#include <string_view>

namespace pptx_gen {

class PageType {
 public:
  enum Value : uint8_t {
    Cover = 0,
    Agenda = 1,
    Section = 2,
    KeyMessage = 3,
    Content = 4,
    VisualStory = 5,
    DataReport = 6,
    Comparison = 7,
    Process = 8,
    Closing = 9,
  };

  constexpr PageType(Value value = Content) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // Trimmed and ASCII-folded; Chinese words match as written. Never fails: other text is a content page.
  static PageType from_slug(std::string_view text);

  // "cover", "agenda", "section", "key-message", "content", "visual-story", ...
  std::string_view as_slug() const;

  // The header-intent label of the title block, English and Chinese.
  std::string_view english_label() const;
  std::string_view chinese_label() const;

 private:
  Value value_;
};

}  // namespace pptx_gen
