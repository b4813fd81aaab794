// Identifiers the system makes for its records ("ses_0loyw3v28_0000": prefix, wall milliseconds and a
// process counter, both in base 36) and the test for identifiers that are safe to use as file names.
// The stores, the run engine and every other maker of record ids call these.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace oxv::ids {

// Lower-case base-36 digits of n, filled on the left with "0" to at least min_width digits.
// 0 gives min_width zeros (the empty text for width 0).
std::string to_base36(uint64_t n, size_t min_width);

// prefix + "_" + now in ms (base 36, at least 9 digits) + "_" + counter (base 36, at least 4 digits).
// The counter starts at 0 with the process and is shared by all prefixes, so two ids made in the same
// millisecond still differ.
std::string new_id(std::string_view prefix);

// 1 to 128 bytes, each an ASCII letter, an ASCII digit, "-" or "_": such an id cannot leave the
// folder it names a file in.
bool is_safe_id(std::string_view id);

}  // namespace oxv::ids
