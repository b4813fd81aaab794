// The JSON value type of the whole tree and the helpers every store, IPC command and model exchange
// uses: parsing exactly one value (with a depth cap, repeated-key handling and optional UTF-8 repair),
// the compact, pretty and canonical writers, key-order-blind comparison, JSON Pointer look-up and
// integer/float accessors that keep u64, i64 and double apart.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace oxv {

// Objects keep their keys in insertion order when written.
using Json = nlohmann::ordered_json;

namespace json {

// A key that an object holds more than once.
enum class RepeatedKeys {
  kLastWins,  // the last value stays, in the position of the first occurrence
  kRefuse,    // the parse fails with "duplicate key `x`"
};

inline constexpr std::size_t kDefaultMaxDepth = 512;

struct ParseOptions {
  RepeatedKeys repeated = RepeatedKeys::kLastWins;
  // Invalid UTF-8 becomes U+FFFD before parsing instead of failing the parse.
  bool lossy_utf8 = false;
  // Deeper input is refused, so that nothing that walks a value recursively can run out of stack.
  std::size_t max_depth = kDefaultMaxDepth;
};

// Exactly one value, white space around it allowed. Errors carry the line and column where the parser
// can tell them. Never throws.
Result<Json> parse(std::string_view text, ParseOptions options = {});

// The same parse by the JSON library's own reader alone, never the faster one that parse() tries
// first: the reference the tests and the fuzz target hold parse() to.
Result<Json> parse_by_library(std::string_view text, ParseOptions options = {});

// A parsed value whose objects may hold the same key more than once, every entry kept in order. Only a
// decoder that reports or resolves repeated keys itself (the record decoder) looks inside; everything
// else takes collapse(), so such a value cannot reach ordinary code by accident.
class MultiKeyJson {
 public:
  // The ordinary value: for a repeated key the last value wins, in the position of the first.
  Json collapse() const;
  // For decoders that handle repeated keys themselves; object lookups on this value see only the first
  // of repeated entries.
  const Json& with_repeats() const { return value_; }

 private:
  friend Result<MultiKeyJson> parse_keeping_repeats(std::string_view text, bool lossy_utf8, std::size_t max_depth);
  explicit MultiKeyJson(Json value) : value_(std::move(value)) {}
  Json value_;
};

Result<MultiKeyJson> parse_keeping_repeats(std::string_view text, bool lossy_utf8 = false,
                                           std::size_t max_depth = kDefaultMaxDepth);

// The same collapse for a value that came from with_repeats().
Json collapse_repeats(const Json& value);

// Writers. Strings escape only `"`, `\` and control characters; other text is written as it is, with
// invalid UTF-8 replaced by U+FFFD (the library's own dump() throws on such text: use these instead).
// Floats are written in the shortest form that reads back the same, with ".0" on whole values; NaN and
// infinities are written as null.
std::string compact(const Json& value);
// Two-space indent, `": "` after keys, `[]` and `{}` for empty containers, no trailing newline.
std::string pretty(const Json& value);
// Compact, with the keys of every object sorted by their bytes: the form that signatures cover.
std::string canonical(const Json& value);
void append_compact(std::string& out, const Json& value);

// Removes key from an object by moving its last member into the freed slot (member order changes).
// Returns the removed value; nothing when value is not an object or lacks the key.
std::optional<Json> swap_remove(Json& object, std::string_view key);

// Equality "as JSON": object key order does not matter (at any depth); array order does. Integers
// compare by value whether held signed or unsigned; an integer never equals a float.
bool same_json(const Json& a, const Json& b);

// RFC 6901 look-up ("" is the whole value, "/a/0/b~1c"); nothing for a malformed pointer or a path
// that does not exist.
const Json* pointer(const Json& root, std::string_view json_pointer);
Json* pointer(Json& root, std::string_view json_pointer);

// The value, or null when there is none: the form records give their optional members.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Numbers as the kind asked for: u64 and i64 refuse floats and out-of-range integers; f64 takes any
// number. Nothing for every other JSON type.
std::optional<std::uint64_t> as_u64(const Json& value);
std::optional<std::int64_t> as_i64(const Json& value);
std::optional<double> as_f64(const Json& value);

// A float as the shortest text that reads back the same, with ".0" kept on whole values ("5.0",
// "1e+20", "0.1").
std::string float_text(double value);

}  // namespace json
}  // namespace oxv
