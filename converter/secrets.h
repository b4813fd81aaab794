// Random texts for ids, codes and tokens, from the kernel's random source.
#pragma once
#include <cstddef>
#include <string>

namespace converter::secrets {

// `length` lower-case letters and digits, evenly drawn.
std::string random_alnum(std::size_t length);

// `bytes` random bytes as lower-case hex (twice as many characters).
std::string random_hex(std::size_t bytes);

// Whether two texts are equal, taking the same time wherever they differ.
bool same_secret(const std::string& a, const std::string& b);

}  // namespace converter::secrets
