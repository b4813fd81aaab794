// Animations of a page: entrance, emphasis, exit and motion-path effects bound to elements of the same
// page, with their trigger, direction, easing and timing.
#pragma once
#include <set>
#include <string>

#include "pptd/validate/values.h"

namespace pptd::validate::animation {

// The checks of the page's `animations` against the ids of its examined elements.
void check_animations(const ValidationContext& cx, const YamlValue& page, const std::set<std::string, std::less<>>& ids);

}  // namespace pptd::validate::animation
