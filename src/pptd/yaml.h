// The safe YAML loader of PPTD files: one document, string keys, no merge keys, no tags but !!str,
// aliases only within a node and byte budget, at most 64 open collections. Whatever it refuses becomes
// exactly one issue in the caller's list; what it accepts is a tree typed by the YAML 1.2 core schema
// and the line index of every node in value position. Project loading, the project check and page
// validation read every file through here.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pptd/issues.h"

namespace pptd {

// One node of a loaded file. A real keeps its text and is converted when a rule reads it.
struct YamlValue {
  enum class Kind : uint8_t { null, boolean, integer, real, string, sequence, mapping };

  Kind kind = Kind::null;
  bool flag = false;
  int64_t integer = 0;
  std::string text;  // a string, or the text of a real
  std::vector<YamlValue> items;
  std::vector<std::pair<std::string, YamlValue>> entries;  // mapping keys in document order

  // Out of line: the members above hold the type itself, which is complete only after the class.
  YamlValue();
  YamlValue(const YamlValue&);
  YamlValue(YamlValue&&) noexcept;
  YamlValue& operator=(const YamlValue&);
  YamlValue& operator=(YamlValue&&) noexcept;
  ~YamlValue();

  bool is_null() const { return kind == Kind::null; }
  bool is_bool() const { return kind == Kind::boolean; }
  bool is_string() const { return kind == Kind::string; }
  bool is_number() const { return kind == Kind::integer || kind == Kind::real; }
  bool is_sequence() const { return kind == Kind::sequence; }
  bool is_mapping() const { return kind == Kind::mapping; }

  // The value under `key`; null when absent or when this is not a mapping.
  const YamlValue* get(std::string_view key) const;
  // The number as a double (a real converted from its text); none for any other kind.
  std::optional<double> number() const;
};

namespace yaml {

inline constexpr uint64_t kMaxNodes = 100000;
inline constexpr uint64_t kMaxBytes = 41943040;
inline constexpr size_t kMaxOpenCollections = 64;
inline constexpr size_t kMaxFieldPathBytes = 4096;

struct Loaded {
  YamlValue root;  // always a mapping
  LineIndex lines;
};

// On failure exactly one issue (code, path = `file_name`, line, message) has been appended to `issues`;
// on success nothing is appended.
std::optional<Loaded> load_safe(std::string_view text, std::string_view file_name, IssueList& issues);

// How a plain, untagged scalar is typed under the core schema.
YamlValue type_plain_scalar(std::string_view text);

// "libyaml " + the library's version.
std::string parser_name();

}  // namespace yaml
}  // namespace pptd
