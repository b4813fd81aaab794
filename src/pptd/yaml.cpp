/*
 * Reads one YAML document into a YamlValue tree and records the line of each field path met.
 * load_safe runs a Loader, which pulls events from libyaml one at a time, keeps a frame per open
 * collection and attaches each finished node to its parent until the root is left. Plain scalars
 * get their type from type_plain_scalar; reals keep their spelling, which number() converts when
 * asked. Depth, path length and expanded size are checked as the events arrive, so an oversized
 * input stops early. A failed load yields no tree and exactly one issue.
 */
#include "pptd/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

namespace pptd {

YamlValue::YamlValue() = default;
YamlValue::YamlValue(const YamlValue&) = default;
YamlValue::YamlValue(YamlValue&&) noexcept = default;
YamlValue& YamlValue::operator=(const YamlValue&) = default;
YamlValue& YamlValue::operator=(YamlValue&&) noexcept = default;
YamlValue::~YamlValue() = default;

// A linear search by exact key. Null means either that the key is absent or that this value is no
// mapping; the pointer leads into `entries` and lasts only as long as they are unchanged.
const YamlValue* YamlValue::get(std::string_view key) const {
  if (kind != Kind::mapping) return nullptr;
  for (const auto& [name, value] : entries) {
    if (name == key) return &value;
  }
  return nullptr;
}

// Integers beyond 2^53 may be rounded: 9007199254740993 comes back as 9007199254740992. The result
// may also be infinite or NaN, so a caller that needs a finite number must test for it.
std::optional<double> YamlValue::number() const {
  if (kind == Kind::integer) return static_cast<double>(integer);
  if (kind != Kind::real) return std::nullopt;
  std::string_view t = text;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t == ".inf" || t == ".Inf" || t == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // strtod rather than from_chars: it takes the leading "." and "+" forms the core schema allows.
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  return value;
}

namespace yaml {

namespace {

// Empty text fails, which keeps a lone "+" or "-" from passing as an integer once its sign is cut
// off.
bool all_of(std::string_view text, bool (*pred)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), pred);
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_core_float(std::string_view t) {
  // Accepts "1.", ".5" and "2e-3"; refuses "." for having no digit and "1e" for an empty exponent.
  // "1.2.3" stops at the second point and fails the final test that the whole text was used.
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    size_t fraction = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++fraction;
    if (digits == 0 && fraction == 0) return false;
  } else if (digits == 0) {
    return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exponent = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == t.size();
}

// Keeps the text as written instead of a double, so nothing is rounded at load time.
YamlValue make_real(std::string_view text) {
  YamlValue v;
  v.kind = YamlValue::Kind::real;
  v.text = std::string(text);
  return v;
}

}  // namespace

// The order matters: "12" also matches the float pattern, so integers are tried first. Whatever
// matches nothing stays a string, including "yes", "no" and "on".
YamlValue type_plain_scalar(std::string_view t) {
  YamlValue v;
  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") return v;
  if (t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE") {
    v.kind = YamlValue::Kind::boolean;
    v.flag = t[0] == 't' || t[0] == 'T';
    return v;
  }
  // Reads the digits without their sign. The negative side reaches one further:
  // -9223372036854775808 is still an integer, while 9223372036854775808 becomes a real. On
  // overflow from_chars still moves past all the digits, so the end test passes and the range test
  // decides.
  auto integer_from = [&](std::string_view digits, int base, bool negative) -> std::optional<YamlValue> {
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (end != digits.data() + digits.size()) return std::nullopt;
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (ec == std::errc::result_out_of_range || magnitude > limit) return make_real(t);  // kept as a number
    YamlValue out;
    out.kind = YamlValue::Kind::integer;
    // Negating in unsigned arithmetic avoids the signed overflow that 2^63 would cause.
    out.integer = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return out;
  };
  {
    // `t` is not empty here, so d[0] exists. Leading zeros do not mean octal: "010" is 10, "0o10"
    // is 8 and "0x10" is 16. The prefixed forms take no sign, so "-0x10" ends up a string.
    std::string_view d = t;
    bool negative = false;
    if (d[0] == '+' || d[0] == '-') {
      negative = d[0] == '-';
      d.remove_prefix(1);
    }
    if (all_of(d, is_digit)) {
      if (auto out = integer_from(d, 10, negative)) return *out;
    }
  }
  if (t.size() > 2 && t[0] == '0' && t[1] == 'o' && all_of(t.substr(2), is_octal)) {
    if (auto out = integer_from(t.substr(2), 8, false)) return *out;
  }
  if (t.size() > 2 && t[0] == '0' && t[1] == 'x' && all_of(t.substr(2), is_hex)) {
    if (auto out = integer_from(t.substr(2), 16, false)) return *out;
  }
  if (is_core_float(t)) return make_real(t);
  {
    // A sign is allowed before infinity but not before NaN, so "-.nan" stays a string.
    std::string_view d = t;
    if (d[0] == '+' || d[0] == '-') d.remove_prefix(1);
    if (d == ".inf" || d == ".Inf" || d == ".INF") return make_real(t);
  }
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return make_real(t);
  v.kind = YamlValue::Kind::string;
  v.text = std::string(t);
  return v;
}

std::string parser_name() { return std::string("libyaml ") + yaml_get_version_string(); }

namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

// Stops at the maximum instead of wrapping, since a wrapped total could slip back under a limit.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The size of a node with everything below it, aliases counted as expanded. A scalar has depth 1,
// and merging a child adds one level: a list of two scalars has 3 nodes and depth 2.
struct Stats {
  uint64_t nodes = 0;
  uint64_t bytes = 0;
  uint64_t depth = 0;

  void merge(const Stats& child) {
    nodes = saturating_add(nodes, child.nodes);
    bytes = saturating_add(bytes, child.bytes);
    depth = std::max(depth, saturating_add(child.depth, 1));
  }
};

struct Anchored {
  Stats stats;
  // Shared, so looking up an anchor copies a pointer; the tree itself is copied only when an alias
  // puts it into a parent.
  std::shared_ptr<const YamlValue> value;
};

// An open collection: what has been gathered of it since its start event, until its end event
// hands it to complete().
struct Frame {
  std::string path;
  bool mapping = false;
  // Set between a mapping's key and its value; whether it is set decides how the next node is
  // read.
  std::optional<std::string> pending_key;
  uint64_t pending_key_line = 0;
  uint64_t counter = 0;
  std::optional<std::string> anchor;
  Stats stats;
  YamlValue value;
  std::unique_ptr<std::unordered_set<std::string>> keys;  // mappings: the keys met so far
};

// A fault that ends the load at once, with the line to report it at.
struct Stop {
  uint64_t line;
  std::string message;
};

// Holds views of the text and file name, which must outlive it, and gathers state over a run, so
// one Loader serves one load.
class Loader {
 public:
  Loader(std::string_view text, std::string_view file) : text_(text), file_(file) {}

  std::optional<Loaded> run(IssueList& issues) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) {
      push_issue(issues, "yaml_parse_error", std::string(file_), 1, "memory error");
      return std::nullopt;
    }
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text_.data()), text_.size());
    std::optional<Stop> stop;
    bool done = false;
    while (!done && !stop) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) {
        stop = reader_error(parser);
        break;
      }
      // handle() copies what it keeps out of the event, because the event's memory is released
      // right after it.
      stop = handle(event, done);
      yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
    // Faults are reported by rank: one that stopped the parse first, then a repeated key, then the
    // document count and the root's type. A stop further down the file therefore hides an earlier
    // repeated key.
    if (stop) {
      push_issue(issues, "yaml_parse_error", std::string(file_), stop->line, std::move(stop->message));
      return std::nullopt;
    }
    if (duplicate_) {
      push_issue(issues, "yaml_parse_error", std::string(file_), duplicate_->line, std::move(duplicate_->message));
      return std::nullopt;
    }
    // Text that is empty or holds only comments has no document and ends here; a document that is
    // just a scalar or a list fails the next test.
    if (documents_ != 1 || !root_) {
      push_issue(issues, "yaml_parse_error", std::string(file_), 1, "PPTD/page 必须包含一个 YAML 对象");
      return std::nullopt;
    }
    if (!root_->is_mapping()) {
      push_issue(issues, "invalid_yaml_root", std::string(file_), 1, "PPTD/page 的根节点必须是对象");
      return std::nullopt;
    }
    return Loaded{std::move(*root_), std::move(lines_)};
  }

 private:
  // libyaml reports a reader fault (a control character, bad UTF-8) by byte offset only.
  Stop reader_error(const yaml_parser_t& parser) {
    // The message is copied because it must outlive the parser. libyaml's lines start at 0, hence
    // the +1.
    std::string message = parser.problem ? parser.problem : "unknown YAML error";
    if (parser.context) message = std::string(parser.context) + ": " + message;
    uint64_t line = parser.problem_mark.line + 1;
    if (parser.error == YAML_READER_ERROR) {
      // The line is found by counting newlines before the offset: in "a\nb" followed by a bad byte
      // the offset is 3, one newline precedes it, and the line is 2. The offset is capped to keep
      // the count inside the text.
      const size_t offset = std::min<size_t>(parser.problem_offset, text_.size());
      line = 1 + static_cast<uint64_t>(std::count(text_.begin(), text_.begin() + offset, '\n'));
    }
    return Stop{line, std::move(message)};
  }

  // Adds to totals for the whole file, not for one branch. An alias is charged its expanded size
  // before it is copied, so ten aliases to a 1000-node list cost 10000 nodes and a short text
  // cannot grow without bound.
  std::optional<Stop> charge(uint64_t nodes, uint64_t bytes, uint64_t line) {
    total_nodes_ = saturating_add(total_nodes_, nodes);
    total_bytes_ = saturating_add(total_bytes_, bytes);
    if (total_nodes_ > kMaxNodes || total_bytes_ > kMaxBytes) return Stop{line, "YAML 节点或别名展开量超过安全限制"};
    return std::nullopt;
  }

  // In a mapping, keys and values take turns: with no key pending, the next node must be a key.
  bool waiting_for_key() const {
    return !frames_.empty() && frames_.back().mapping && !frames_.back().pending_key;
  }

  // The field path of a node in value position; takes the pending key or advances the item counter.
  std::optional<Stop> value_path(uint64_t line, std::string& path, std::string& key_out) {
    // The root's path is empty; the first item of a list under "pages" gets "/pages/0". Taking the
    // pending key makes the mapping wait for its next key, so this must run once for each value.
    if (!frames_.empty()) {
      Frame& top = frames_.back();
      if (top.mapping) {
        key_out = top.pending_key.value_or("");
        path = top.path + "/" + key_out;
        top.pending_key.reset();
      } else {
        path = top.path + "/" + std::to_string(top.counter);
        ++top.counter;
      }
    } else {
      path.clear();
    }
    if (path.size() > kMaxFieldPathBytes) return Stop{line, "YAML 字段路径超过 4096 字节安全限制"};
    if (auto s = charge(0, path.size(), line)) return s;
    lines_[path] = line;
    return std::nullopt;
  }

  // Puts a finished node into its parent (or makes it the root). A repeated key is remembered and
  // reported only when the guard pass has nothing to say.
  void attach(YamlValue value, std::string key, uint64_t key_line) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& top = frames_.back();
    if (top.mapping) {
      // The first value stays and the repeat is dropped, but run() refuses the file in the end, so
      // no caller sees the shortened mapping.
      if (!top.keys->insert(key).second) {
        if (!duplicate_) duplicate_ = Stop{key_line, fmt::format("found duplicate key \"{}\" in mapping", key)};
        return;
      }
      top.value.entries.emplace_back(std::move(key), std::move(value));
    } else {
      top.value.items.push_back(std::move(value));
    }
  }

  // An anchor is registered only once its node is finished, so an alias inside that node cannot
  // find it and a cycle cannot form. The stored copy is charged on top of the node itself. A later
  // anchor of the same name replaces the earlier one for the aliases that follow.
  std::optional<Stop> complete(const Stats& stats, const std::optional<std::string>& anchor, uint64_t line,
                               YamlValue value, std::string key, uint64_t key_line) {
    if (anchor) {
      if (auto s = charge(stats.nodes, stats.bytes, line)) return s;
      anchors_[*anchor] = Anchored{stats, std::make_shared<const YamlValue>(value)};
    }
    if (!frames_.empty()) frames_.back().stats.merge(stats);
    attach(std::move(value), std::move(key), key_line);
    return std::nullopt;
  }

  static std::optional<std::string> text_of(const yaml_char_t* p) {
    // Null means that the event has no tag or anchor.
    if (p == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(p));
  }

  std::optional<Stop> handle(const yaml_event_t& event, bool& done) {
    const uint64_t line = event.start_mark.line + 1;
    switch (event.type) {
      case YAML_NO_EVENT:
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_END_EVENT:
        return std::nullopt;
      case YAML_STREAM_END_EVENT:
        done = true;
        return std::nullopt;
      case YAML_DOCUMENT_START_EVENT:
        // Refused when the second document starts, without reading on to the end of the text.
        if (++documents_ == 2) return Stop{line, "一个 PPTD/page 文件只能包含一个 YAML 文档"};
        return std::nullopt;
      case YAML_ALIAS_EVENT: {
        if (waiting_for_key()) return Stop{line, "PPTD 字段名不能使用 YAML 别名"};
        const std::string name = *text_of(event.data.alias.anchor);
        auto it = anchors_.find(name);
        if (it == anchors_.end()) return Stop{line, "YAML 别名循环引用或引用未完成的节点"};
        const Anchored anchored = it->second;
        // Measures the depth the tree would reach. With the limit of 64, an anchored list of
        // scalars, depth 2, fits below 62 open collections but not below 63.
        if (frames_.size() + anchored.stats.depth > kMaxOpenCollections) {
          return Stop{line, "YAML 别名展开后的深度超过 64 层安全限制"};
        }
        if (auto s = charge(anchored.stats.nodes, anchored.stats.bytes, line)) return s;
        std::string path, key;
        if (auto s = value_path(line, path, key)) return s;
        if (!frames_.empty()) frames_.back().stats.merge(anchored.stats);
        // The tree is copied in. Only the alias's own path was given a line; the paths inside the
        // copy get no entries of their own.
        attach(*anchored.value, std::move(key), line);
        return std::nullopt;
      }
      case YAML_SCALAR_EVENT: {
        const auto& s = event.data.scalar;
        const auto tag = text_of(s.tag);
        // libyaml hands over "!!str" in its expanded form, which is what the constant is compared
        // with.
        if (tag && *tag != kStrTag) return Stop{line, "PPTD 只支持隐式标量类型及 !!str 标签"};
        if (auto c = charge(1, s.length, line)) return c;
        const std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
        // Only an unquoted, untagged scalar is typed by its look: 12 is an integer, while "12" in
        // quotes and !!str 12 are strings.
        const bool plain = s.style == YAML_PLAIN_SCALAR_STYLE && !tag;
        if (waiting_for_key()) {
          // Plain keys such as 1, true or null are refused; the same words in quotes are accepted.
          // The "<<" test below does not look at the style, so quoting does not let that key
          // through.
          if (plain && type_plain_scalar(text).kind != YamlValue::Kind::string) {
            return Stop{line, "PPTD 对象的字段名必须是字符串"};
          }
          if (text == "<<") return Stop{line, "PPTD 不支持 YAML merge key；请显式展开字段"};
          Frame& top = frames_.back();
          // The key waits here for its value. Its line is kept apart so that a repeated key can be
          // reported where the key stands, even if the value starts further down.
          top.pending_key = std::string(text);
          top.pending_key_line = line;
          const Stats own{1, s.length, 1};
          top.stats.merge(own);
          // A key may carry an anchor too; a later alias to it then yields the key's text as a
          // string value.
          if (const auto anchor = text_of(s.anchor)) {
            if (auto c = charge(own.nodes, own.bytes, line)) return c;
            YamlValue key_value;
            key_value.kind = YamlValue::Kind::string;
            key_value.text = std::string(text);
            anchors_[*anchor] = Anchored{own, std::make_shared<const YamlValue>(std::move(key_value))};
          }
          return std::nullopt;
        }
        const uint64_t key_line = frames_.empty() ? line : frames_.back().pending_key_line;
        std::string path, key;
        if (auto c = value_path(line, path, key)) return c;
        YamlValue value;
        if (plain) {
          value = type_plain_scalar(text);
        } else {
          value.kind = YamlValue::Kind::string;
          value.text = std::string(text);
        }
        return complete(Stats{1, s.length, 1}, text_of(s.anchor), line, std::move(value), std::move(key), key_line);
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool mapping = event.type == YAML_MAPPING_START_EVENT;
        if (waiting_for_key()) return Stop{line, "PPTD 对象的字段名必须是字符串"};
        // No collection tag is accepted, not even the standard ones for maps and sequences.
        const auto tag = mapping ? text_of(event.data.mapping_start.tag) : text_of(event.data.sequence_start.tag);
        if (tag) return Stop{line, "PPTD 不支持显式集合类型标签"};
        if (frames_.size() >= kMaxOpenCollections) return Stop{line, "YAML 嵌套深度超过 64 层安全限制"};
        const uint64_t key_line = frames_.empty() ? line : frames_.back().pending_key_line;
        std::string path, key;
        if (auto c = value_path(line, path, key)) return c;
        // value_path has charged the path once for the line index; this charges the node and its
        // path again as part of the collection's own size.
        if (auto c = charge(1, path.size(), line)) return c;
        Frame frame;
        frame.mapping = mapping;
        frame.anchor = mapping ? text_of(event.data.mapping_start.anchor) : text_of(event.data.sequence_start.anchor);
        frame.stats = Stats{1, path.size(), 1};
        frame.path = std::move(path);
        frame.value.kind = mapping ? YamlValue::Kind::mapping : YamlValue::Kind::sequence;
        if (mapping) frame.keys = std::make_unique<std::unordered_set<std::string>>();
        // Pushed and popped together with `frames_`, so the last entries of both belong to the
        // same collection.
        keys_.push_back({std::move(key), key_line});
        frames_.push_back(std::move(frame));
        return std::nullopt;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        if (frames_.empty()) return Stop{line, "YAML 集合结构不完整"};
        // Taken off the stack before complete() runs, so that the last frame is then the parent
        // the value belongs to, or none for the root. `line` is that of the closing event here,
        // while `key_line` still points to the key.
        Frame frame = std::move(frames_.back());
        frames_.pop_back();
        auto [key, key_line] = std::move(keys_.back());
        keys_.pop_back();
        return complete(frame.stats, frame.anchor, line, std::move(frame.value), std::move(key), key_line);
      }
    }
    return std::nullopt;
  }

  std::string_view text_;
  std::string_view file_;
  std::vector<Frame> frames_;
  std::vector<std::pair<std::string, uint64_t>> keys_;  // per open collection: its key in the parent
  std::unordered_map<std::string, Anchored> anchors_;
  LineIndex lines_;
  uint64_t total_nodes_ = 0;
  uint64_t total_bytes_ = 0;
  int documents_ = 0;
  // Filled when the outermost node is finished; still empty if no document was read.
  std::optional<YamlValue> root_;
  // The first repeated key met; later ones are not recorded.
  std::optional<Stop> duplicate_;
};

}  // namespace

// On success nothing is added to `issues`, so a caller may pass a list that already has entries
// and judge by the return value.
std::optional<Loaded> load_safe(std::string_view text, std::string_view file_name, IssueList& issues) {
  Loader loader(text, file_name);
  return loader.run(issues);
}

}  // namespace yaml
}  // namespace pptd
