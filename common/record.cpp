#include "common/record.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace oxv::record_detail {
namespace {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string record_key_list(const std::vector<std::string_view>& items) {
  if (items.size() == 1) return fmt::format("`{}`", items[0]);
  if (items.size() == 2) return fmt::format("`{}` or `{}`", items[0], items[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(fmt::format("`{}`", items[i]));
  }
  return out;
}

std::string record_unknown(std::string_view what, std::string_view name, const std::vector<std::string_view>& items,
                           std::string_view none) {
  if (items.empty()) return fmt::format("unknown {} `{}`, there are no {}", what, name, none);
  return fmt::format("unknown {} `{}`, expected {}", what, name, record_key_list(items));
}

// Floats in messages are written out in full decimal notation (no exponent), with ".0" on whole values.
std::string record_float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string out(buf, r.ptr);
  if (out.find('.') == std::string::npos) out.append(".0");
  return out;
}

std::string record_invalid_value(const Json& met, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_value(met), expected);
}

}  // namespace

std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", record_float_text(value.get<double>()));
    case Json::value_t::string:
      return fmt::format("string {}", json::compact(value));
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
  }
  return "null";
}

std::string invalid_type(const Json& met, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_value(met), expected);
}

Status read_text(const Json& value, std::string& out) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  out = value.get_ref<const std::string&>();
  return {};
}

Status read_flag(const Json& value, bool& out) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  out = value.get<bool>();
  return {};
}

Status read_unsigned(const Json& value, std::uint64_t max, std::string_view name, std::uint64_t& out) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > max) return fail(record_invalid_value(value, name));
    out = v;
    return {};
  }
  // A negative integer has the right type but a value no unsigned kind can hold.
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < 0 || static_cast<std::uint64_t>(v) > max) return fail(record_invalid_value(value, name));
    out = static_cast<std::uint64_t>(v);
    return {};
  }
  return fail(invalid_type(value, name));
}

Status read_signed(const Json& value, std::int64_t min, std::int64_t max, std::string_view name, std::int64_t& out) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(max)) return fail(record_invalid_value(value, name));
    out = static_cast<std::int64_t>(v);
    return {};
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < min || v > max) return fail(record_invalid_value(value, name));
    out = v;
    return {};
  }
  return fail(invalid_type(value, name));
}

Status read_float(const Json& value, double& out) {
  const auto v = json::as_f64(value);
  if (!v) return fail(invalid_type(value, "f64"));
  out = *v;
  return {};
}

Status expect_sequence(const Json& value) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  return {};
}

Status expect_map(const Json& value) {
  if (!value.is_object()) return fail(invalid_type(value, "a map"));
  return {};
}

Json read_free(Source source) { return source.repeats ? json::collapse_repeats(source.value) : source.value; }

void finish_record(RecordCore& record) {
  record.expected = fmt::format("struct {}", record.name);
  record.expected_array = fmt::format("struct {} with {} element{}", record.name, record.fields.size(),
                                      record.fields.size() == 1 ? "" : "s");
}

Status decode_record(const RecordCore& record, Source source, void* out) {
  const Json& value = source.value;
  const std::size_t count = record.fields.size();
  if (value.is_array()) {
    const auto& items = value.get_ref<const Json::array_t&>();
    for (std::size_t i = 0; i < count; ++i) {
      const FieldCore& field = record.fields[i];
      if (i < items.size()) {
        OXV_TRY_VOID(field.read(Source{items[i], source.repeats}, out, field.integer_name));
      } else if (field.required) {
        return fail(fmt::format("invalid length {}, expected {}", i, record.expected_array));
      } else if (field.set_default) {
        field.set_default(out);
      }
    }
    if (items.size() > count) {
      return fail(fmt::format("invalid length {}, expected fewer elements in array", items.size()));
    }
    return {};
  }
  if (!value.is_object()) return fail(invalid_type(value, record.expected));

  // Records have few fields: a scan finds a key faster than any index would.
  std::vector<bool> seen(count, false);
  for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
    std::size_t i = 0;
    const auto names = [&key](const FieldCore& field) {
      return field.key == key || (!field.alias.empty() && field.alias == key);
    };
    while (i < count && !names(record.fields[i])) ++i;
    if (i == count) {
      if (record.policy.unknown == UnknownKeys::kIgnore) continue;
      std::vector<std::string_view> keys;
      keys.reserve(count);
      for (const FieldCore& field : record.fields) keys.push_back(field.key);
      return fail(record_unknown("field", key, keys, "fields"));
    }
    if (seen[i] && record.policy.repeated == RepeatedFields::kRefuse) {
      return fail(fmt::format("duplicate field `{}`", record.fields[i].key));
    }
    const FieldCore& field = record.fields[i];
    OXV_TRY_VOID(field.read(Source{item, source.repeats}, out, field.integer_name));
    seen[i] = true;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (seen[i]) continue;
    const FieldCore& field = record.fields[i];
    if (field.required) return fail(fmt::format("missing field `{}`", field.key));
    if (field.set_default) field.set_default(out);
  }
  return {};
}

Json encode_record(const RecordCore& record, const void* in) {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(record.fields.size());
  for (const FieldCore& field : record.fields) {
    if (field.omit != Omit::kNever && field.omitted(in, field.omit)) continue;
    // Keys of one record are distinct, so the members are appended without a look-up.
    members.emplace_back(std::string(field.key), field.write(in));
  }
  return out;
}

Result<std::size_t> decode_enum(const std::vector<std::string_view>& words, Source source) {
  const Json& value = source.value;
  const auto find = [&](const std::string& word) -> Result<std::size_t> {
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == word) return i;
    }
    return fail(record_unknown("variant", word, words, "variants"));
  };
  if (value.is_string()) return find(value.get_ref<const std::string&>());
  if (value.is_object()) {
    const auto& members = value.get_ref<const Json::object_t&>();
    if (members.size() != 1) return fail(record_invalid_value(value, "map with a single key"));
    OXV_TRY(const std::size_t index, find(members.front().first));
    // A variant without data: the single key's value stands for "nothing" and must be null.
    if (!members.front().second.is_null()) return fail(invalid_type(members.front().second, "unit"));
    return index;
  }
  return fail(invalid_type(value, "string or map"));
}

}  // namespace oxv::record_detail
