#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/json_scan.h"
#include "common/text.h"

namespace oxv::json {
namespace {

enum class JsonKeyMode { kLastWins, kRefuse, kKeepAll };

// Objects up to this size are searched for a repeated key by a scan; larger ones get a hash index, so
// that an object with very many keys cannot make parsing quadratic.
constexpr std::size_t kJsonLinearKeySearch = 16;

// Builds the value from the parser's events. The parser itself keeps its own state off the call stack;
// the depth cap here protects the code that walks the finished value recursively.
class JsonDomBuilder {
 public:
  JsonDomBuilder(JsonKeyMode mode, std::size_t max_depth) : mode_(mode), max_depth_(max_depth) {}

  Json& root() { return root_; }
  const std::string& error() const { return error_; }

  bool null() { return place(nullptr) != nullptr; }
  bool boolean(bool v) { return place(v) != nullptr; }
  bool number_integer(std::int64_t v) { return place(v) != nullptr; }
  bool number_unsigned(std::uint64_t v) { return place(v) != nullptr; }
  bool number_float(double v, const std::string&) { return place(v) != nullptr; }
  bool string(std::string& v) { return place(std::move(v)) != nullptr; }
  bool binary(Json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    pending_key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // what() reads "[json.exception.parse_error.101] parse error at line 1, column 2: ..."; the bracket
    // is the library's bookkeeping, not something a reader of the message needs.
    std::string_view what = e.what();
    if (!what.empty() && what.front() == '[') {
      const auto end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return fail(std::string(what));
  }

 private:
  // Members of an open object wait in a plain vector and move into the object when it closes: the
  // object's own members hold a const key, so growing it in place would copy every member, deeply.
  using Member = std::pair<std::string, Json>;
  struct Frame {
    Json* container;
    std::size_t depth;                                    // index of the members' vector, for objects
    std::unordered_map<std::string, std::size_t> index;  // filled only for large objects
  };

  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  bool open(Json::value_t container) {
    if (stack_.size() >= max_depth_) {
      return fail(fmt::format("nesting deeper than {} levels", max_depth_));
    }
    Json* placed = place(container);
    if (placed == nullptr) return false;
    const std::size_t depth = stack_.size();
    if (container == Json::value_t::object && members_.size() <= depth) members_.resize(depth + 1);
    stack_.push_back(Frame{placed, depth, {}});
    return true;
  }

  bool close() {
    Frame& frame = stack_.back();
    if (frame.container->is_object()) {
      std::vector<Member>& pending = members_[frame.depth];
      auto& object = frame.container->get_ref<Json::object_t&>();
      object.reserve(pending.size());
      for (Member& m : pending) object.emplace_back(std::move(m.first), std::move(m.second));
      pending.clear();  // keeps its capacity for the next object at this depth
    }
    stack_.pop_back();
    return true;
  }

  // Puts a value where the parser is: the root, the end of the open array, or under the pending key.
  // The value is built in its final place rather than moved there: this is the parser's inner loop.
  template <class V>
  Json* place(V&& value) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(value));
      return &root_;
    }
    Frame& frame = stack_.back();
    if (frame.container->is_array()) {
      auto& array = frame.container->get_ref<Json::array_t&>();
      return &array.emplace_back(std::forward<V>(value));
    }
    std::vector<Member>& object = members_[frame.depth];
    if (mode_ != JsonKeyMode::kKeepAll) {
      const std::optional<std::size_t> at = find_key(frame, object);
      if (at) {
        if (mode_ == JsonKeyMode::kRefuse) {
          fail(fmt::format("duplicate key `{}`", pending_key_));
          return nullptr;
        }
        object[*at].second = Json(std::forward<V>(value));
        return &object[*at].second;
      }
      if (object.size() >= kJsonLinearKeySearch) frame.index.emplace(pending_key_, object.size());
    }
    // Appending directly is what lets repeated keys be kept.
    return &object.emplace_back(std::move(pending_key_), std::forward<V>(value)).second;
  }

  std::optional<std::size_t> find_key(Frame& frame, const std::vector<Member>& object) {
    if (object.size() < kJsonLinearKeySearch) {
      for (std::size_t i = 0; i < object.size(); ++i) {
        if (object[i].first == pending_key_) return i;
      }
      return std::nullopt;
    }
    if (frame.index.empty()) {
      for (std::size_t i = 0; i < object.size(); ++i) frame.index.emplace(object[i].first, i);
    }
    const auto it = frame.index.find(pending_key_);
    if (it == frame.index.end()) return std::nullopt;
    return it->second;
  }

  JsonKeyMode mode_;
  std::size_t max_depth_;
  Json root_;
  std::vector<Frame> stack_;
  std::vector<std::vector<Member>> members_;  // one per depth, reused
  std::string pending_key_;
  std::string error_;
};

// ---- the fast reader ----
//
// The library's own reader spends most of its time in a byte-at-a-time lexer that records every token.
// JsonFastReader reads the same grammar directly into the same builder, and accepts only what the
// library accepts, with the same values: whatever it is unsure of (an error of any kind, a byte order
// mark, lone surrogates, a float that does not convert cleanly, very deep nesting) makes it give up, and
// the library reads the text again from the start. Errors therefore always come from the library, with
// its messages and positions.

// Deeper than this the reader gives up rather than recurse further; the library's reader keeps its own
// stack off the call stack.
constexpr std::size_t kJsonFastMaxDepth = 1024;

class JsonFastReader {
 public:
  JsonFastReader(std::string_view text, JsonDomBuilder& builder) : scan_(text), builder_(builder) {}

  bool read() {
    scan_.ws();
    if (!value(0)) return false;
    scan_.ws();
    return scan_.at_end();
  }

 private:
  bool value(std::size_t depth) {
    if (scan_.at_end()) return false;
    switch (scan_.peek()) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': {
        text_.clear();
        return scan_.string(&text_) && builder_.string(text_);
      }
      case 't': return scan_.literal("true") && builder_.boolean(true);
      case 'f': return scan_.literal("false") && builder_.boolean(false);
      case 'n': return scan_.literal("null") && builder_.null();
      default: return number();
    }
  }

  bool object(std::size_t depth) {
    if (depth >= kJsonFastMaxDepth || !builder_.start_object(static_cast<std::size_t>(-1))) return false;
    return scan_.object(&text_,
                        [&](std::string_view, bool) { return builder_.key(text_) && value(depth + 1); }) &&
           builder_.end_object();
  }

  bool array(std::size_t depth) {
    if (depth >= kJsonFastMaxDepth || !builder_.start_array(static_cast<std::size_t>(-1))) return false;
    return scan_.array([&](std::size_t) { return value(depth + 1); }) && builder_.end_array();
  }

  // Integers as the library keeps them: unsigned when not negative, signed when negative, and a float
  // when they do not fit. Floats must convert to a finite value without underflow, or the library decides.
  bool number() {
    JsonScanner::Number n;
    if (!scan_.number(n)) return false;
    if (!n.fraction && !n.exponent) {
      if (n.negative) {
        std::int64_t v = 0;
        const auto r = std::from_chars(n.begin, n.end, v);
        if (r.ec == std::errc() && r.ptr == n.end) return builder_.number_integer(v);
      } else {
        std::uint64_t v = 0;
        const auto r = std::from_chars(n.begin, n.end, v);
        if (r.ec == std::errc() && r.ptr == n.end) return builder_.number_unsigned(v);
      }
    }
    double v = 0;
    const auto r = std::from_chars(n.begin, n.end, v);
    if (r.ec != std::errc() || r.ptr != n.end || !std::isfinite(v)) return false;
    // A result that rounded to zero or below the normal range is where converters disagree on errors.
    if ((v == 0 || std::fpclassify(v) == FP_SUBNORMAL) && !json_fast_plain_zero(n.begin, n.end)) return false;
    return builder_.number_float(v, empty_);
  }

  // "0", "-0.000", "0e5": a zero that was written as zero, not one that underflowed.
  static bool json_fast_plain_zero(const char* begin, const char* end) {
    for (const char* p = begin; p != end && *p != 'e' && *p != 'E'; ++p) {
      if (*p >= '1' && *p <= '9') return false;
    }
    return true;
  }

  JsonScanner scan_;
  JsonDomBuilder& builder_;
  std::string text_;
  const std::string empty_;
};

Result<Json> json_parse_by_library(std::string_view text, JsonKeyMode mode, std::size_t max_depth);

Result<Json> json_parse_with(std::string_view text, JsonKeyMode mode, bool lossy, std::size_t max_depth) {
  try {
    std::string repaired;
    if (lossy && !text::is_valid_utf8(text)) {
      repaired = text::to_valid_utf8(text);
      text = repaired;
    }
    {
      JsonDomBuilder builder(mode, max_depth);
      if (JsonFastReader(text, builder).read()) return std::move(builder.root());
    }
    return json_parse_by_library(text, mode, max_depth);
  } catch (const std::exception& e) {
    // Only an allocation failure or a library fault can land here; the caller still gets an error.
    return fail(fmt::format("invalid JSON: {}", e.what()));
  }
}

Result<Json> json_parse_by_library(std::string_view text, JsonKeyMode mode, std::size_t max_depth) {
  try {
    JsonDomBuilder builder(mode, max_depth);
    const char* begin = text.data();
    const bool ok = Json::sax_parse(begin, begin + text.size(), &builder, Json::input_format_t::json, true);
    if (!ok) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
    return std::move(builder.root());
  } catch (const std::exception& e) {
    // Only an allocation failure or a library fault can land here; the caller still gets an error.
    return fail(fmt::format("invalid JSON: {}", e.what()));
  }
}

// ---- writing ----

void json_write_string(std::string& out, std::string_view s) {
  std::string repaired;
  if (!text::is_valid_utf8(s)) {
    repaired = text::to_valid_utf8(s);
    s = repaired;
  }
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escaped, sizeof escaped);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

template <class Int>
void json_write_integer(std::string& out, Int v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

struct JsonWriteStyle {
  bool pretty;
  bool sorted;
};

void json_newline(std::string& out, std::size_t level) {
  out.push_back('\n');
  out.append(level * 2, ' ');
}

void json_write(std::string& out, const Json& v, JsonWriteStyle style, std::size_t level) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out.append("null");
      return;
    case Json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_unsigned:
      json_write_integer(out, v.get<std::uint64_t>());
      return;
    case Json::value_t::number_integer:
      json_write_integer(out, v.get<std::int64_t>());
      return;
    case Json::value_t::number_float:
      out.append(float_text(v.get<double>()));
      return;
    case Json::value_t::string:
      json_write_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      out.append("null");
      return;
    case Json::value_t::array: {
      const auto& array = v.get_ref<const Json::array_t&>();
      if (array.empty()) {
        out.append("[]");
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const Json& item : array) {
        if (!first) out.push_back(',');
        first = false;
        if (style.pretty) json_newline(out, level + 1);
        json_write(out, item, style, level + 1);
      }
      if (style.pretty) json_newline(out, level);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      const auto& object = v.get_ref<const Json::object_t&>();
      if (object.empty()) {
        out.append("{}");
        return;
      }
      std::vector<const Json::object_t::value_type*> members;
      members.reserve(object.size());
      for (const auto& member : object) members.push_back(&member);
      if (style.sorted) {
        std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
      }
      out.push_back('{');
      bool first = true;
      for (const auto* member : members) {
        if (!first) out.push_back(',');
        first = false;
        if (style.pretty) json_newline(out, level + 1);
        json_write_string(out, member->first);
        out.append(style.pretty ? ": " : ":");
        json_write(out, member->second, style, level + 1);
      }
      if (style.pretty) json_newline(out, level);
      out.push_back('}');
      return;
    }
  }
}

bool json_same_number(const Json& a, const Json& b) {
  if (a.is_number_float() || b.is_number_float()) {
    return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
  }
  const auto ai = as_i64(a), bi = as_i64(b);
  if (ai || bi) return ai == bi;
  return as_u64(a) == as_u64(b);
}

// RFC 6901 reference token: "~0" is "~", "~1" is "/", any other "~" makes the pointer malformed.
std::optional<std::string> json_unescape_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '~') {
      out.push_back(token[i]);
      continue;
    }
    if (i + 1 >= token.size()) return std::nullopt;
    if (token[i + 1] == '0') {
      out.push_back('~');
    } else if (token[i + 1] == '1') {
      out.push_back('/');
    } else {
      return std::nullopt;
    }
    ++i;
  }
  return out;
}

std::optional<std::size_t> json_array_index(std::string_view token) {
  if (token.empty() || (token.size() > 1 && token[0] == '0')) return std::nullopt;
  std::size_t index = 0;
  const auto r = std::from_chars(token.data(), token.data() + token.size(), index);
  if (r.ec != std::errc() || r.ptr != token.data() + token.size()) return std::nullopt;
  return index;
}

}  // namespace

Result<Json> parse(std::string_view text, ParseOptions options) {
  const JsonKeyMode mode =
      options.repeated == RepeatedKeys::kRefuse ? JsonKeyMode::kRefuse : JsonKeyMode::kLastWins;
  return json_parse_with(text, mode, options.lossy_utf8, options.max_depth);
}

Result<Json> parse_by_library(std::string_view text, ParseOptions options) {
  const JsonKeyMode mode =
      options.repeated == RepeatedKeys::kRefuse ? JsonKeyMode::kRefuse : JsonKeyMode::kLastWins;
  std::string repaired;
  if (options.lossy_utf8 && !text::is_valid_utf8(text)) {
    repaired = text::to_valid_utf8(text);
    text = repaired;
  }
  return json_parse_by_library(text, mode, options.max_depth);
}

Result<MultiKeyJson> parse_keeping_repeats(std::string_view text, bool lossy_utf8, std::size_t max_depth) {
  OXV_TRY(Json value, json_parse_with(text, JsonKeyMode::kKeepAll, lossy_utf8, max_depth));
  return MultiKeyJson(std::move(value));
}

Json MultiKeyJson::collapse() const { return collapse_repeats(value_); }

Json collapse_repeats(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    auto& array = out.get_ref<Json::array_t&>();
    array.reserve(value.size());
    for (const Json& item : value) array.push_back(collapse_repeats(item));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  std::unordered_map<std::string_view, std::size_t> index;
  const auto& object = value.get_ref<const Json::object_t&>();
  members.reserve(object.size());
  for (const auto& [key, item] : object) {
    const auto found = index.find(key);
    if (found != index.end()) {
      members.begin()[found->second].second = collapse_repeats(item);
      continue;
    }
    // Keys of the source outlive the index; the output's own keys may move as it grows.
    index.emplace(key, members.size());
    members.emplace_back(key, collapse_repeats(item));
  }
  return out;
}

std::string compact(const Json& value) {
  std::string out;
  json_write(out, value, {false, false}, 0);
  return out;
}

void append_compact(std::string& out, const Json& value) { json_write(out, value, {false, false}, 0); }

std::string pretty(const Json& value) {
  std::string out;
  json_write(out, value, {true, false}, 0);
  return out;
}

std::string canonical(const Json& value) {
  std::string out;
  json_write(out, value, {false, true}, 0);
  return out;
}

std::string float_text(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  std::string out(buf, r.ptr);
  if (out.find_first_of(".e") == std::string::npos) out.append(".0");
  return out;
}

std::optional<Json> swap_remove(Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto& members = object.get_ref<Json::object_t&>();
  const auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
  if (it == members.end()) return std::nullopt;
  Json removed = std::move(it->second);
  if (it != members.end() - 1) {
    // Members hold a const key, so the last member is rebuilt in the freed slot rather than assigned.
    auto& last = members.back();
    using Member = Json::object_t::value_type;
    it->~Member();
    new (&*it) Member(last.first, std::move(last.second));
  }
  members.pop_back();
  return removed;
}

bool same_json(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return json_same_number(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto& am = a.get_ref<const Json::object_t&>();
    const auto& bm = b.get_ref<const Json::object_t&>();
    if (am.size() != bm.size()) return false;
    using Member = const Json::object_t::value_type*;
    std::vector<Member> as, bs;
    as.reserve(am.size());
    bs.reserve(bm.size());
    for (const auto& m : am) as.push_back(&m);
    for (const auto& m : bm) bs.push_back(&m);
    const auto by_key = [](Member x, Member y) { return x->first < y->first; };
    std::sort(as.begin(), as.end(), by_key);
    std::sort(bs.begin(), bs.end(), by_key);
    for (std::size_t i = 0; i < as.size(); ++i) {
      if (as[i]->first != bs[i]->first || !same_json(as[i]->second, bs[i]->second)) return false;
    }
    return true;
  }
  return a == b;
}

const Json* pointer(const Json& root, std::string_view json_pointer) {
  if (json_pointer.empty()) return &root;
  if (json_pointer.front() != '/') return nullptr;
  const Json* at = &root;
  std::string_view rest = json_pointer.substr(1);
  while (true) {
    const auto slash = rest.find('/');
    const auto token = json_unescape_token(rest.substr(0, slash));
    if (!token) return nullptr;
    if (at->is_object()) {
      const auto& members = at->get_ref<const Json::object_t&>();
      const auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == *token; });
      if (it == members.end()) return nullptr;
      at = &it->second;
    } else if (at->is_array()) {
      const auto index = json_array_index(*token);
      if (!index || *index >= at->size()) return nullptr;
      at = &(*at)[*index];
    } else {
      return nullptr;
    }
    if (slash == std::string_view::npos) return at;
    rest.remove_prefix(slash + 1);
  }
}

Json* pointer(Json& root, std::string_view json_pointer) {
  return const_cast<Json*>(pointer(static_cast<const Json&>(root), json_pointer));
}

std::optional<std::uint64_t> as_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::int64_t> as_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v);
    return std::nullopt;
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<double> as_f64(const Json& value) {
  if (value.is_number_float()) return value.get<double>();
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace oxv::json
