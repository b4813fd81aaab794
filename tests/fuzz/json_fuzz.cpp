// Fuzzes the JSON parser in every repeated-key mode, the writers on what it accepts, and the record
// decoder on a record that uses every kind of member it supports.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/json.h"
#include "common/record.h"

namespace fuzz_json {

// Runs each input through several parse modes and aborts when two results that should agree do
// not. Three modes are checked against the library's reader, then the modes against one another,
// with the last-wins parse as the baseline. Accepted values go through the writers and back, and
// the raw text is decoded as two sample records that differ only in policy. Refused input is an
// ordinary outcome; only a broken agreement reaches fail.
enum class Shape { circle, square };

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// Two copies of one record: the strict one refuses unknown and repeated keys, the lenient one ignores
// unknown keys and keeps the last of repeated ones.
template <int kPolicy>
struct SampleOf {
  std::string name;
  // A missing key gives the default in make_sample_record, which is true here, 7 for count and
  // 20000 for limit, and not these initializers.
  bool enabled = false;
  std::uint32_t count = 0;
  std::int64_t offset = 0;
  std::uint64_t limit = 0;
  double ratio = 0;
  // Left out of the encoded record when absent. tags is optional too but lacks that setting, so
  // the two cover both ways of encoding an absent value.
  std::optional<std::string> note;
  std::vector<std::uint64_t> sizes;
  std::optional<std::vector<std::string>> tags;
  Point origin;
  std::vector<Point> path;
  Shape shape = Shape::circle;
  // Takes any JSON value, so nested input of every kind can pass through the record round trip.
  oxv::Json extra;
};

using Sample = SampleOf<0>;
using LenientSample = SampleOf<1>;

// The Of<Shape> argument only selects the overload. The table is static because callers receive a
// reference to it.
const oxv::EnumWords<Shape>& enum_words(oxv::Of<Shape>) {
  static const oxv::EnumWords<Shape> words{{Shape::circle, "circle"}, {Shape::square, "square"}};
  return words;
}

// Both samples use this one record for their points, so unknown keys in a point meet the refusing
// policy whichever sample holds it.
const oxv::Record<Point>& record_fields(oxv::Of<Point>) {
  static const oxv::Record<Point> record("Point", {.unknown = oxv::UnknownKeys::kRefuse},
                                         oxv::required("x", &Point::x), oxv::required("y", &Point::y));
  return record;
}

template <class S>
oxv::Record<S> make_sample_record(std::string_view name, oxv::RecordPolicy policy) {
  // One field list serves both samples, so a difference in how they decode can only come from the
  // policy passed in. A member added to SampleOf is not exercised until it is listed here.
  return oxv::Record<S>(name, policy, oxv::required("name", &S::name), oxv::defaulted("enabled", &S::enabled, true),
                        oxv::defaulted("count", &S::count, 7u), oxv::defaulted("offset", &S::offset),
                        oxv::defaulted("limit", &S::limit, 20000).usize(), oxv::defaulted("ratio", &S::ratio),
                        oxv::optional("note", &S::note).omit_when_absent(),
                        oxv::defaulted("sizes", &S::sizes).omit_when_empty(), oxv::optional("tags", &S::tags),
                        oxv::defaulted("origin", &S::origin), oxv::defaulted("path", &S::path),
                        oxv::defaulted("shape", &S::shape), oxv::defaulted("extra", &S::extra));
}

// SampleOf's number is unused inside the struct; it makes two distinct types, so that each can
// have its own record_fields overload and policy.
const oxv::Record<Sample>& record_fields(oxv::Of<Sample>) {
  static const oxv::Record<Sample> record = make_sample_record<Sample>("Sample", {.unknown = oxv::UnknownKeys::kRefuse});
  return record;
}

const oxv::Record<LenientSample>& record_fields(oxv::Of<LenientSample>) {
  static const oxv::Record<LenientSample> record = make_sample_record<LenientSample>(
      "LenientSample", {.unknown = oxv::UnknownKeys::kIgnore, .repeated = oxv::RepeatedFields::kKeepLast});
  return record;
}

// The abort is what makes libFuzzer report the input and save it.
[[noreturn]] void fail(std::string_view what, std::string_view detail) {
  fmt::print(stderr, "fuzz_json: {}: {}\n", what, detail);
  std::abort();
}

// Infinity and NaN have no JSON form, so a value holding one cannot come back equal from its text;
// check_writers then skips the comparison but still requires the text to parse. Empty containers
// and other scalars count as finite.
bool all_finite(const oxv::Json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (!all_finite(item)) return false;
    }
  }
  return true;
}

// Signed and unsigned integers print alike; the kinds must match too.
bool same_kinds(const oxv::Json& a, const oxv::Json& b) {
  // The size check must come before the walks below, which test only the first value's end and
  // would otherwise run past a shorter second one.
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    // Members are paired by position, so the same keys in a different order count as a difference.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !same_kinds(ia.value(), ib.value())) return false;
    }
  } else if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_kinds(a[i], b[i])) return false;
    }
  }
  return true;
}

// What the writers make of a parsed value must read back as the same value.
void check_writers(const oxv::Json& value) {
  const std::string compact = oxv::json::compact(value);
  auto again = oxv::json::parse(compact);
  if (!again) fail("compact output does not parse", again.error());
  if (all_finite(value) && !oxv::json::same_json(value, *again)) fail("compact output differs", compact);
  // The indented form only has to parse; its value is not compared, unlike the compact and
  // canonical forms.
  auto pretty = oxv::json::parse(oxv::json::pretty(value));
  if (!pretty) fail("pretty output does not parse", pretty.error());
  auto canonical = oxv::json::parse(oxv::json::canonical(value));
  if (!canonical) fail("canonical output does not parse", canonical.error());
  if (all_finite(value) && !oxv::json::same_json(value, *canonical)) fail("canonical output differs", compact);
}

template <class S>
void check_record(std::string_view text) {
  auto decoded = oxv::decode_text<S>(text);
  // Most inputs are not a valid record, and a refusal here proves nothing wrong.
  if (!decoded) return;
  // The first encoding is the baseline, not the input, since decoding fills in defaults and may
  // drop keys. For example {"name":"a"} encodes with enabled true and count 7, and decoding and
  // encoding that must change nothing.
  const oxv::Json encoded = oxv::encode(*decoded);
  auto again = oxv::decode<S>(encoded);
  if (!again) fail("an encoded record does not decode", again.error());
  if (!oxv::json::same_json(encoded, oxv::encode(*again))) fail("record round trip differs", oxv::json::compact(encoded));
}

}  // namespace fuzz_json

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using oxv::json::RepeatedKeys;

  auto last_wins = oxv::json::parse(text, {.repeated = RepeatedKeys::kLastWins});
  auto refused = oxv::json::parse(text, {.repeated = RepeatedKeys::kRefuse});
  // The only parse here with an explicit depth limit, and the only one that accepts malformed
  // UTF-8.
  auto lossy = oxv::json::parse(text, {.lossy_utf8 = true, .max_depth = 64});
  auto repeats = oxv::json::parse_keeping_repeats(text);

  // The fast reader and the library's reader must give the same value, or the same error, every time.
  const auto same_outcome = [&](const oxv::Result<oxv::Json>& ours, oxv::json::ParseOptions options) {
    // The options must equal those that produced the first result, or the two readers would differ
    // for a legitimate reason.
    auto reference = oxv::json::parse_by_library(text, options);
    // Comes first because the checks below read an error or a value from both results and rely on
    // them being of the same sort.
    if (ours.has_value() != reference.has_value()) fuzz_json::fail("fast and library readers disagree", text);
    if (!ours && ours.error() != reference.error()) fuzz_json::fail("fast and library errors differ", ours.error());
    if (ours && oxv::json::compact(*ours) != oxv::json::compact(*reference)) fuzz_json::fail("fast and library values differ", text);
    if (ours && !fuzz_json::same_kinds(*ours, *reference)) fuzz_json::fail("fast and library value kinds differ", text);
  };
  same_outcome(last_wins, {.repeated = RepeatedKeys::kLastWins});
  same_outcome(refused, {.repeated = RepeatedKeys::kRefuse});
  same_outcome(lossy, {.lossy_utf8 = true, .max_depth = 64});

  // Refusing repeated keys can only turn a success into a failure, and keeping them must collapse to
  // exactly what the last-wins parse gives.
  if (refused && !last_wins) fuzz_json::fail("refusing parse accepts what last-wins refuses", text);
  // The check above has already ruled out a missing last_wins, so it can be read here. With
  // {"a":1,"a":2}, refused is an error, last_wins holds a = 2, and collapsing the kept repeats
  // must give that same object.
  if (refused && !oxv::json::same_json(*refused, *last_wins)) fuzz_json::fail("refusing and last-wins parses differ", text);
  if (repeats.has_value() != last_wins.has_value()) fuzz_json::fail("keeping repeats disagrees with last-wins", text);
  if (repeats && !oxv::json::same_json(repeats->collapse(), *last_wins)) fuzz_json::fail("collapse differs from last-wins", text);
  // The accessor results are dropped, as they only have to return without a crash. The pointer
  // steps through an object, an array index and the key "b/c", where ~1 is the escape for a slash.
  if (last_wins) {
    fuzz_json::check_writers(*last_wins);
    (void)oxv::json::pointer(*last_wins, "/a/0/b~1c");
    (void)oxv::json::as_u64(*last_wins);
    (void)oxv::json::as_i64(*last_wins);
    (void)oxv::json::as_f64(*last_wins);
  }
  // Text repaired from bad UTF-8 must also be something the writers can print and the strict
  // parser can read.
  if (lossy) fuzz_json::check_writers(*lossy);

  // Both policies see the same text: an extra unknown key is refused by Sample but ignored by
  // LenientSample.
  fuzz_json::check_record<fuzz_json::Sample>(text);
  fuzz_json::check_record<fuzz_json::LenientSample>(text);
  // Decoding also starts from a parsed value here, where repeated keys are already merged, besides
  // the text route above.
  if (last_wins) {
    (void)oxv::decode<fuzz_json::Sample>(*last_wins);
    (void)oxv::decode<std::optional<std::vector<oxv::Json>>>(*last_wins);
  }
  return 0;
}
