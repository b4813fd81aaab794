// The reference style profile of a deck request: a small set of controlled design parameters that a
// user's reference picture or older deck implies, stored in the request as "_reference_style". This file
// holds the profile and its reader; the visual style candidates read the stored profile back through it.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace ppt_reference_style {

struct ReferenceStyleProfile {
  std::string palette_direction;
  std::string typography_profile;
  std::string density;
  std::string recommended_master;
  std::string image_treatment;
  std::string composition;
  std::vector<std::string> layout_bias;
  std::vector<std::string> avoid;
  // Six upper-case hexadecimal digits; none for a missing, malformed or black colour.
  std::optional<std::string> primary_color;

  // The stored form: the nine keys in field order, primary_color null when absent.
  oxv::Json to_json() const;
};

// Field by field; a required field that fails makes the result none.
std::optional<ReferenceStyleProfile> parse_reference_style(const oxv::Json& value);

}  // namespace ppt_reference_style
