// Typed records and single values read from JSON, and written back, from one declaration per record.
// IPC argument decoders, tool argument records, messages exchanged with the model and stored records all
// go through here, so every caller reports the same decoder texts ("missing field `x`", "duplicate field
// `x`", "unknown field `x`, expected ...", "invalid type: ..., expected ...", "invalid value: ...",
// "invalid length N, expected ...").
//
// A record is a plain struct plus a field table, found by argument-dependent look-up:
//
//   struct TrashParams { std::string path; bool dry_run = false; std::uint64_t max_entries = 0; };
//   const oxv::Record<TrashParams>& record_fields(oxv::Of<TrashParams>) {
//     using P = TrashParams;
//     static const oxv::Record<P> record("TrashParams", {.unknown = oxv::UnknownKeys::kRefuse},
//         oxv::required("path", &P::path),
//         oxv::defaulted("dry_run", &P::dry_run, false),
//         oxv::defaulted("max_entries", &P::max_entries, 20000).usize());
//     return record;
//   }
//   ... oxv::decode<TrashParams>(json), oxv::encode(params)
//
// An enumeration is declared the same way with enum_words(oxv::Of<E>) returning oxv::EnumWords<E>.
// Supported member types: std::string, bool, integers, double, oxv::Json, declared records and
// enumerations, and std::optional / std::vector / std::map<std::string, ...> of any of them. Records
// must be default-constructible.
#pragma once
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace oxv {

// Tag type for the record_fields / enum_words look-up hooks.
template <class T>
struct Of {};

enum class UnknownKeys {
  kIgnore,  // keys the record does not have are skipped
  kRefuse,  // "unknown field `x`, expected ..."
};

// A field key met twice in one object. Only text decoded with decode_text (or a MultiKeyJson) can hold
// one: an ordinary Json keeps each key once.
enum class RepeatedFields {
  kRefuse,    // "duplicate field `x`"
  kKeepLast,  // the last value is the one kept
};

struct RecordPolicy {
  UnknownKeys unknown = UnknownKeys::kIgnore;
  RepeatedFields repeated = RepeatedFields::kRefuse;
};

template <class T>
class Record;
template <class E>
class EnumWords;

namespace record_detail {

// The value being read, and whether objects inside it may hold a key more than once.
struct Source {
  const Json& value;
  bool repeats = false;
};

enum class Omit { kNever, kWhenAbsent, kWhenEmpty, kWhenFalse };

// One field with its type erased; the typed Field<T, M> builds it.
struct FieldCore {
  std::string_view key;
  bool required = false;
  Omit omit = Omit::kNever;
  std::string_view integer_name;  // overrides "u64" etc. in messages ("usize")
  std::string_view alias;         // a second key read into the same field; never written
  std::function<Status(Source, void*, std::string_view)> read;
  std::function<void(void*)> set_default;  // empty: the member keeps the value the struct gave it
  std::function<bool(const void*, Omit)> omitted;
  std::function<Json(const void*)> write;
};

struct RecordCore {
  std::string name;
  RecordPolicy policy;
  std::vector<FieldCore> fields;
  std::string expected;        // "struct X"
  std::string expected_array;  // "struct X with K elements"
};

Status decode_record(const RecordCore& record, Source source, void* out);
Json encode_record(const RecordCore& record, const void* in);
void finish_record(RecordCore& record);
Result<std::size_t> decode_enum(const std::vector<std::string_view>& words, Source source);

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_value(const Json& value);
std::string invalid_type(const Json& met, std::string_view expected);

Status read_text(const Json& value, std::string& out);
Status read_flag(const Json& value, bool& out);
Status read_unsigned(const Json& value, std::uint64_t max, std::string_view name, std::uint64_t& out);
Status read_signed(const Json& value, std::int64_t min, std::int64_t max, std::string_view name,
                   std::int64_t& out);
Status read_float(const Json& value, double& out);
Status expect_sequence(const Json& value);
Status expect_map(const Json& value);
Json read_free(Source source);

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool u = std::is_unsigned_v<I>;
  switch (sizeof(I)) {
    case 1: return u ? "u8" : "i8";
    case 2: return u ? "u16" : "i16";
    case 4: return u ? "u32" : "i32";
    default: return u ? "u64" : "i64";
  }
}

template <class M>
struct Codec;

template <class M>
concept Decodable = requires(Source s, M& m, const M& c, std::string_view n) {
  { Codec<M>::read(s, m, n) } -> std::same_as<Status>;
  { Codec<M>::write(c) } -> std::same_as<Json>;
};

template <>
struct Codec<std::string> {
  static Status read(Source s, std::string& out, std::string_view) { return read_text(s.value, out); }
  static Json write(const std::string& v) { return Json(v); }
};

template <>
struct Codec<bool> {
  static Status read(Source s, bool& out, std::string_view) { return read_flag(s.value, out); }
  static Json write(bool v) { return Json(v); }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
  static Status read(Source s, I& out, std::string_view name) {
    if (name.empty()) name = integer_name<I>();
    if constexpr (std::is_unsigned_v<I>) {
      std::uint64_t v = 0;
      OXV_TRY_VOID(read_unsigned(s.value, std::numeric_limits<I>::max(), name, v));
      out = static_cast<I>(v);
    } else {
      std::int64_t v = 0;
      OXV_TRY_VOID(read_signed(s.value, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), name, v));
      out = static_cast<I>(v);
    }
    return {};
  }
  static Json write(I v) { return Json(v); }
};

template <>
struct Codec<double> {
  static Status read(Source s, double& out, std::string_view) { return read_float(s.value, out); }
  static Json write(double v) { return Json(v); }
};

// A free JSON value: anything is accepted, null included.
template <>
struct Codec<Json> {
  static Status read(Source s, Json& out, std::string_view) {
    out = read_free(s);
    return {};
  }
  static Json write(const Json& v) { return v; }
};

// null and an absent key both mean "none".
template <class M>
struct Codec<std::optional<M>> {
  static Status read(Source s, std::optional<M>& out, std::string_view name) {
    if (s.value.is_null()) {
      out.reset();
      return {};
    }
    M v{};
    OXV_TRY_VOID(Codec<M>::read(s, v, name));
    out = std::move(v);
    return {};
  }
  static Json write(const std::optional<M>& v) { return v ? Codec<M>::write(*v) : Json(nullptr); }
};

template <class M>
struct Codec<std::vector<M>> {
  static Status read(Source s, std::vector<M>& out, std::string_view name) {
    OXV_TRY_VOID(expect_sequence(s.value));
    out.clear();
    out.reserve(s.value.size());
    for (const Json& item : s.value) {
      M v{};
      OXV_TRY_VOID(Codec<M>::read(Source{item, s.repeats}, v, name));
      out.push_back(std::move(v));
    }
    return {};
  }
  static Json write(const std::vector<M>& v) {
    Json out = Json::array();
    for (const M& item : v) out.push_back(Codec<M>::write(item));
    return out;
  }
};

// A JSON object of values of one type, keyed by text; a repeated key keeps its last value.
template <class M>
struct Codec<std::map<std::string, M>> {
  static Status read(Source s, std::map<std::string, M>& out, std::string_view name) {
    OXV_TRY_VOID(expect_map(s.value));
    const Json entries = s.repeats ? read_free(s) : Json();
    const Json& object = s.repeats ? entries : s.value;
    out.clear();
    for (const auto& [key, item] : object.items()) {
      M v{};
      OXV_TRY_VOID(Codec<M>::read(Source{item, s.repeats}, v, name));
      out.insert_or_assign(key, std::move(v));
    }
    return {};
  }
  static Json write(const std::map<std::string, M>& v) {
    // The map's keys are unique, so members are appended without the ordered object's linear key lookup.
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(v.size());
    for (const auto& [key, item] : v) members.emplace_back(key, Codec<M>::write(item));
    return out;
  }
};

template <class R>
concept DeclaredRecord = requires {
  { record_fields(Of<R>{}) } -> std::same_as<const Record<R>&>;
};

template <class E>
concept DeclaredEnum = requires {
  { enum_words(Of<E>{}) } -> std::same_as<const EnumWords<E>&>;
};

template <class R>
  requires DeclaredRecord<R>
struct Codec<R> {
  static Status read(Source s, R& out, std::string_view) {
    R fresh{};
    OXV_TRY_VOID(record_fields(Of<R>{}).read(s, fresh));
    out = std::move(fresh);
    return {};
  }
  static Json write(const R& v) { return record_fields(Of<R>{}).encode(v); }
};

template <class E>
  requires DeclaredEnum<E>
struct Codec<E> {
  static Status read(Source s, E& out, std::string_view) { return enum_words(Of<E>{}).read(s, out); }
  static Json write(E v) { return Json(std::string(enum_words(Of<E>{}).word(v))); }
};

}  // namespace record_detail

// One field of record T held in member M. Made by required / defaulted / optional below.
template <class T, class M>
class Field {
 public:
  Field(std::string_view key, M T::*member, bool required, std::function<void(M&)> fill) {
    using record_detail::Codec;
    using record_detail::Omit;
    using record_detail::Source;
    static_assert(record_detail::Decodable<M>, "member type has no JSON form: declare record_fields or enum_words");
    core_.key = key;
    core_.required = required;
    core_.read = [member](Source s, void* record, std::string_view name) {
      return Codec<M>::read(s, static_cast<T*>(record)->*member, name);
    };
    if (fill) {
      core_.set_default = [member, fill = std::move(fill)](void* record) { fill(static_cast<T*>(record)->*member); };
    }
    core_.omitted = [member](const void* record, Omit omit) {
      const M& v = static_cast<const T*>(record)->*member;
      if constexpr (record_detail::kIsOptional<M>) {
        if (omit == Omit::kWhenAbsent) return !v.has_value();
      }
      if constexpr (requires { v.empty(); }) {
        if (omit == Omit::kWhenEmpty) return v.empty();
      }
      if constexpr (std::is_same_v<M, bool>) {
        if (omit == Omit::kWhenFalse) return !v;
      }
      return false;
    };
    core_.write = [member](const void* record) { return Codec<M>::write(static_cast<const T*>(record)->*member); };
  }

  // Left out when written while it holds no value.
  Field&& omit_when_absent() &&
    requires record_detail::kIsOptional<M>
  {
    core_.omit = record_detail::Omit::kWhenAbsent;
    return std::move(*this);
  }

  // Left out when written while empty (a list, a text).
  Field&& omit_when_empty() &&
    requires requires(const M& m) { m.empty(); }
  {
    core_.omit = record_detail::Omit::kWhenEmpty;
    return std::move(*this);
  }

  // Left out when written while false (a mark that most records never carry).
  Field&& omit_when_false() &&
    requires std::is_same_v<M, bool>
  {
    core_.omit = record_detail::Omit::kWhenFalse;
    return std::move(*this);
  }

  // Also read under `key` (a literal). The field given under both keys is a duplicate field.
  Field&& alias(std::string_view key) && {
    core_.alias = key;
    return std::move(*this);
  }

  // The integer is a count of the platform's size type: messages say "usize" instead of "u64".
  Field&& usize() && {
    core_.integer_name = "usize";
    return std::move(*this);
  }

  record_detail::FieldCore take() && { return std::move(core_); }

 private:
  record_detail::FieldCore core_;
};

// Absent: "missing field `key`" (in the array form, "invalid length N, expected ...").
template <class T, class M>
Field<T, M> required(std::string_view key, M T::*member) {
  return Field<T, M>(key, member, true, nullptr);
}

// Absent: the member keeps the value the struct's own initializer gave it.
template <class T, class M>
Field<T, M> defaulted(std::string_view key, M T::*member) {
  return Field<T, M>(key, member, false, nullptr);
}

// Absent: the given value, or the result of calling it when it is a function (called only then).
template <class T, class M, class D>
Field<T, M> defaulted(std::string_view key, M T::*member, D value) {
  if constexpr (std::is_invocable_v<D>) {
    return Field<T, M>(key, member, false, [make = std::move(value)](M& m) { m = M(make()); });
  } else {
    return Field<T, M>(key, member, false, [v = M(std::move(value))](M& m) { m = v; });
  }
}

// An optional value: absent and null both give none.
template <class T, class M>
Field<T, std::optional<M>> optional(std::string_view key, std::optional<M> T::*member) {
  return Field<T, std::optional<M>>(key, member, false, [](std::optional<M>& m) { m.reset(); });
}

template <class T>
class Record {
 public:
  // name is the struct's name as messages show it ("struct TrashParams"). Keys must outlive the record
  // (string literals).
  template <class... M>
  Record(std::string_view name, RecordPolicy policy, Field<T, M>&&... fields) {
    core_.name = std::string(name);
    core_.policy = policy;
    core_.fields.reserve(sizeof...(M));
    (core_.fields.push_back(std::move(fields).take()), ...);
    record_detail::finish_record(core_);
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  Status read(record_detail::Source source, T& out) const { return record_detail::decode_record(core_, source, &out); }
  Json encode(const T& value) const { return record_detail::encode_record(core_, &value); }

 private:
  record_detail::RecordCore core_;
};

template <class E>
class EnumWords {
 public:
  // The words in variant order; that order is the one unknown-variant messages list.
  EnumWords(std::initializer_list<std::pair<E, std::string_view>> words) {
    for (const auto& [value, word] : words) {
      values_.push_back(value);
      words_.push_back(word);
    }
  }
  EnumWords(const EnumWords&) = delete;
  EnumWords& operator=(const EnumWords&) = delete;

  Status read(record_detail::Source source, E& out) const {
    OXV_TRY(const std::size_t index, record_detail::decode_enum(words_, source));
    out = values_[index];
    return {};
  }
  std::string_view word(E value) const {
    for (std::size_t i = 0; i < values_.size(); ++i) {
      if (values_[i] == value) return words_[i];
    }
    return {};
  }

 private:
  std::vector<E> values_;
  std::vector<std::string_view> words_;
};

// Reads a value of any supported type: a declared record or enumeration, or a single parameter such as
// std::string, std::optional<std::string>, bool, std::uint64_t, std::uint32_t, std::vector<std::string>,
// Json or std::optional<std::vector<Json>> (an optional JSON array).
template <class M>
Result<M> decode(const Json& value) {
  M out{};
  OXV_TRY_VOID(record_detail::Codec<M>::read(record_detail::Source{value, false}, out, {}));
  return out;
}

// The same from a value that kept repeated keys, so that records can refuse them or keep the last.
template <class M>
Result<M> decode(const json::MultiKeyJson& value) {
  M out{};
  OXV_TRY_VOID(record_detail::Codec<M>::read(record_detail::Source{value.with_repeats(), true}, out, {}));
  return out;
}

// Parses text (exactly one JSON value) and reads it, seeing repeated keys.
template <class M>
Result<M> decode_text(std::string_view text) {
  OXV_TRY(const json::MultiKeyJson value, json::parse_keeping_repeats(text));
  return decode<M>(value);
}

// The JSON form: records become objects with keys in field order and the fields' omission rules.
template <class M>
Json encode(const M& value) {
  return record_detail::Codec<M>::write(value);
}

}  // namespace oxv
