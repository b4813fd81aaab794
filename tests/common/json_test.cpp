/*
 * Pins down the JSON layer from text to value and back: what the parser accepts, which number kind
 * it picks, how it treats depth, repeated keys and bad UTF-8, and what the writers print. Many
 * tests parse a literal, act on it and compare the compact text, which also exposes member order.
 * The hand-written parser is held to the library's own reader over a shared list of inputs, while
 * the later tests cover removal, comparison and pointer look-up on parsed values.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using oxv::Json;
namespace json = oxv::json;

// Gives an empty string when parsing succeeds, so comparing the result with a message proves both
// the failure and its wording.
std::string parse_error_of(std::string_view text, json::ParseOptions options = {}) {
  auto parsed = json::parse(text, options);
  return parsed ? std::string() : parsed.error();
}

TEST(JsonParse, TakesExactlyOneValue) {
  struct Case {
    // Held as std::string because one case has a raw NUL inside its quotes; the explicit length 5
    // keeps the bytes after it.
    std::string text;
    bool ok;
  } cases[] = {
      {"  true \n", true},  {"{\"a\":[1,2,{}]}", true}, {"\"x\"", true},   {"", false},
      {"   ", false},       {"1 2", false},             {"{} x", false},   {"[1,]", false},
      {"{\"a\" 1}", false}, {"nul", false},             {"'a'", false},    {"{\"a\":1}}", false},
      {"01", false},        {"1.", false},              {"-", false},      {"[1e400]", false},
      {std::string("\"a\0b\"", 5), false},              {"\"\\ud800\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(json::parse(c.text).has_value(), c.ok) << c.text;
  // The value is missing after the newline, so the message has to count lines and not just name an
  // offset in the text.
  EXPECT_NE(parse_error_of("{\n  \"a\": }").find("line 2"), std::string::npos) << parse_error_of("{\n  \"a\": }");
}

TEST(JsonParse, KeepsIntegerKindsApart) {
  struct Case {
    const char* text;
    Json::value_t type;
  } cases[] = {
      {"5", Json::value_t::number_unsigned},
      {"18446744073709551615", Json::value_t::number_unsigned},
      {"-1", Json::value_t::number_integer},
      {"-9223372036854775808", Json::value_t::number_integer},
      {"5.0", Json::value_t::number_float},
      {"1e2", Json::value_t::number_float},
      {"18446744073709551616", Json::value_t::number_float},  // too long for any integer kind
      {"-9223372036854775809", Json::value_t::number_float},
      {"123456789012345678901234567890123456789012345678901234567890", Json::value_t::number_float},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    // Stops here on failure, since the next line dereferences the result.
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->type(), c.type) << c.text;
  }
  EXPECT_EQ(json::as_u64(*json::parse("18446744073709551615")), std::numeric_limits<std::uint64_t>::max());
  // A float is never turned into an integer, even when it has no fraction.
  EXPECT_EQ(json::as_u64(*json::parse("5.0")), std::nullopt);
  EXPECT_EQ(json::as_u64(*json::parse("-1")), std::nullopt);
  EXPECT_EQ(json::as_i64(*json::parse("-1")), -1);
  // This is 2^63, one above the largest signed value. It parses as unsigned, and the signed
  // accessor refuses it instead of wrapping to a negative number.
  EXPECT_EQ(json::as_i64(*json::parse("9223372036854775808")), std::nullopt);
  EXPECT_EQ(json::as_i64(*json::parse("\"1\"")), std::nullopt);
  // Integers widen to double, but a boolean does not count as a number.
  EXPECT_EQ(json::as_f64(*json::parse("5")), 5.0);
  EXPECT_EQ(json::as_f64(*json::parse("true")), std::nullopt);
}

TEST(JsonParse, CapsNesting) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit is inclusive: 512 levels pass and 513 fail.
  EXPECT_TRUE(json::parse(nested(512)));
  EXPECT_EQ(parse_error_of(nested(513)), "nesting deeper than 512 levels");
  // A million open brackets must come back as an ordinary error, not exhaust the stack.
  EXPECT_FALSE(json::parse(std::string(1'000'000, '[')));
  EXPECT_FALSE(json::parse(nested(20), {.max_depth = 10}));
  std::string objects;
  // Objects count towards the same limit as arrays, so 600 nested ones fail with the same message.
  for (int i = 0; i < 600; ++i) objects += "{\"a\":";
  objects += "1" + std::string(600, '}');
  EXPECT_EQ(parse_error_of(objects), "nesting deeper than 512 levels");
}

TEST(JsonParse, RepeatedKeys) {
  const std::string text = R"({"a":1,"b":{"x":1,"x":2},"a":3})";
  auto last = json::parse(text);
  ASSERT_TRUE(last);
  EXPECT_EQ(json::compact(*last), R"({"a":3,"b":{"x":2}})");  // last value, first position
  // The inner `x` is named, not `a`, because its repeat comes earlier in the text than the second
  // `a`.
  EXPECT_EQ(parse_error_of(text, {.repeated = json::RepeatedKeys::kRefuse}), "duplicate key `x`");

  auto multi = json::parse_keeping_repeats(text);
  ASSERT_TRUE(multi);
  // Counts top-level members only: both `a` entries and `b`. Collapsing them must then match what
  // the plain parse gives.
  EXPECT_EQ(multi->with_repeats().size(), 3u);
  EXPECT_EQ(json::compact(multi->collapse()), json::compact(*last));

  // Large objects use an index for the look-up; the answer must not change.
  std::string wide = "{";
  for (int i = 0; i < 100; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Two repeats follow the 100 distinct keys, so 102 members are written and 100 remain. `k7`
  // repeats before `k99`, which is why the refusal names it, and the null must replace 99 rather
  // than drop the member.
  wide += "\"k7\":\"again\",\"k99\":null}";
  auto wide_last = json::parse(wide);
  ASSERT_TRUE(wide_last);
  EXPECT_EQ(wide_last->size(), 100u);
  EXPECT_EQ((*wide_last)["k7"], "again");
  EXPECT_EQ(wide_last->begin().key(), "k0");
  EXPECT_TRUE((*wide_last)["k99"].is_null());
  EXPECT_EQ(parse_error_of(wide, {.repeated = json::RepeatedKeys::kRefuse}), "duplicate key `k7`");
  EXPECT_EQ(json::compact(json::parse_keeping_repeats(wide)->collapse()), json::compact(*wide_last));
}

TEST(JsonParse, InvalidUtf8FailsUnlessLossy) {
  // In order: a byte that never occurs in UTF-8, an overlong form of '/', an encoded surrogate
  // used as a key, and a three-byte sequence cut short by the closing quote.
  for (const std::string text : {"\"a\xFF\"", "\"\xC0\xAF\"", "{\"\xED\xA0\x80\":1}", "\"\xE2\x82\""}) {
    EXPECT_FALSE(json::parse(text)) << text;
    EXPECT_TRUE(json::parse(text, {.lossy_utf8 = true})) << text;
  }
  auto repaired = json::parse("[\"a\xE2\x82\" , \"\xF0\x9F\x98\x80\"]", {.lossy_utf8 = true});
  ASSERT_TRUE(repaired);
  // The two bytes of the unfinished sequence become one U+FFFD, not one each, and the valid
  // four-byte character beside them is left alone.
  EXPECT_EQ((*repaired)[0], "a\xEF\xBF\xBD");
  EXPECT_EQ((*repaired)[1], "\xF0\x9F\x98\x80");
}

TEST(JsonParse, NeverThrowsOnBrokenInput) {
  // Every prefix and every one-byte corruption of a document exercises most of the parser's error paths.
  const std::string doc =
      R"({"a":[1,-2,3.5e-3,true,false,null],"s":"x\n\u00e9\ud83d\ude00","o":{"k":{}},"n":18446744073709551615})";
  // The bound is inclusive, so the run covers the empty text and the whole document too.
  for (std::size_t i = 0; i <= doc.size(); ++i) {
    EXPECT_NO_THROW((void)json::parse(doc.substr(0, i)));
    EXPECT_NO_THROW((void)json::parse_keeping_repeats(doc.substr(0, i)));
  }
  for (std::size_t i = 0; i < doc.size(); ++i) {
    // Structural characters, a NUL, an invalid UTF-8 byte and characters that matter inside
    // numbers, each tried at every position. Some results are still valid JSON, so only the
    // absence of an exception is checked.
    for (const char c : {'\0', '"', '\\', '{', ']', '\xFF', 'e', '-'}) {
      std::string broken = doc;
      broken[i] = c;
      EXPECT_NO_THROW((void)json::parse(broken, {.repeated = json::RepeatedKeys::kRefuse}));
    }
  }
}

// Value kinds as well as values: a signed and an unsigned integer print alike.
bool json_same_kinds(const Json& a, const Json& b) {
  // Equal sizes are what make the walks below sound: the object loop tests only `ia` against its
  // end, and the array loop indexes `b` with the size of `a`.
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      // Members are compared in step, so the same keys in another order count as a difference.
      if (ia.key() != ib.key() || !json_same_kinds(ia.value(), ib.value())) return false;
    }
  } else if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_same_kinds(a[i], b[i])) return false;
    }
  }
  // Scalars get here on matching kind alone, whatever their values; the caller compares the
  // compact text for those.
  return true;
}

// The fast reader must give exactly what the library's reader gives: values, kinds, key order and
// repeated-key handling on success, the library's own message on failure.
TEST(JsonParse, FastReaderAgreesWithTheLibrary) {
  const std::string doc =
      R"({"a":[1,-2,3.5e-3,true,false,null],"s":"x\n\u00e9\ud83d\ude00","o":{"k":{}},"n":18446744073709551615})";
  std::vector<std::string> inputs = {
      "0", "-0", "-0.0", "0e5", "1E+2", "1e-400", "5e-324", "1e400", "-9223372036854775808", "-9223372036854775809",
      "18446744073709551616", "123456789012345678901234567890", "0.1", "1.7976931348623157e308", "01", "1.", ".5",
      "+1", "-", "2e", "\"\\u0000\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\\uD83D\\uDE00\"",
      "\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"", "\"\\x\"", "\"tab\there\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"", "\"\xE4\xB8\"", "\xEF\xBB\xBF{}", " \t\r\n[ ] ", "[1,]", "{\"a\":1,}", "{\"a\" 1}",
      "[1 2]", "{\"a\":1,\"a\":{\"b\":2},\"c\":[{\"a\":1,\"a\":2}]}", "{} {}", "tru", "nul", "[\"abcdefghijklmnopq\"]",
      std::string(600, '[') + std::string(600, ']'), std::string(2000, '[') + std::string(2000, ']'), "", "  ",
      doc};
  std::string wide = "{";
  // Keys wrap at 30, so `k0` to `k9` appear twice in an object of 40 members; `k0` ends up as 30.
  for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i % 30) + "\":" + std::to_string(i) + ",";
  // Turns the trailing comma into the closing brace.
  wide.back() = '}';
  inputs.push_back(wide);
  for (std::size_t i = 0; i <= doc.size(); ++i) inputs.push_back(doc.substr(0, i));
  for (const auto& text : inputs) {
    // Covers the defaults, refusal of repeats, and repair of bad UTF-8 under a lower depth limit,
    // as each can change the outcome for the same text.
    for (const json::ParseOptions options :
         {json::ParseOptions{}, json::ParseOptions{.repeated = json::RepeatedKeys::kRefuse},
          json::ParseOptions{.lossy_utf8 = true, .max_depth = 64}}) {
      auto fast = json::parse(text, options);
      auto reference = json::parse_by_library(text, options);
      // Both readers must agree on success before either the errors or the values may be read
      // below.
      ASSERT_EQ(fast.has_value(), reference.has_value()) << text;
      if (!fast) {
        EXPECT_EQ(fast.error(), reference.error()) << text;
        continue;
      }
      EXPECT_EQ(json::compact(*fast), json::compact(*reference)) << text;
      EXPECT_TRUE(json_same_kinds(*fast, *reference)) << text;
    }
  }
}

TEST(JsonWrite, CompactAndPretty) {
  auto v = json::parse(R"({"b":1,"a":[1,-2,{"x":null}],"e":{},"f":[],"s":"q\"\\/\n\t\u0001\u007f\u00e9"})");
  ASSERT_TRUE(v);
  // The control character U+0001 is escaped again, while U+007F and é are written as raw bytes and
  // the slash stays bare.
  EXPECT_EQ(json::compact(*v),
            "{\"b\":1,\"a\":[1,-2,{\"x\":null}],\"e\":{},\"f\":[],\"s\":\"q\\\"\\\\/\\n\\t\\u0001\x7f\xC3\xA9\"}");
  // Empty containers stay on one line as `{}` and `[]`; filled ones open a new line for each
  // element, indented by two spaces.
  EXPECT_EQ(json::pretty(*v),
            "{\n"
            "  \"b\": 1,\n"
            "  \"a\": [\n"
            "    1,\n"
            "    -2,\n"
            "    {\n"
            "      \"x\": null\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"f\": [],\n"
            "  \"s\": \"q\\\"\\\\/\\n\\t\\u0001\x7f\xC3\xA9\"\n"
            "}");
  EXPECT_EQ(json::pretty(Json::array()), "[]");
  EXPECT_EQ(json::pretty(Json("x")), "\"x\"");
  // The writers' output reads back as the same value.
  EXPECT_EQ(*json::parse(json::pretty(*v)), *v);
  EXPECT_EQ(*json::parse(json::compact(*v)), *v);
}

TEST(JsonWrite, CanonicalSortsKeysByBytesAtEveryLevel) {
  auto v = json::parse(R"({"b":{"z":1,"\u00e9":2,"A":3},"a":[{"y":1,"x":2}],"B":0,"":null})");
  ASSERT_TRUE(v);
  // Order follows byte values: the empty key, then "B" (0x42) before "a" (0x61), and é last
  // because its first byte is 0xC3. Objects inside arrays are sorted too, but array elements keep
  // their places.
  EXPECT_EQ(json::canonical(*v), "{\"\":null,\"B\":0,\"a\":[{\"x\":2,\"y\":1}],\"b\":{\"A\":3,\"z\":1,\"\xC3\xA9\":2}}");
}

TEST(JsonWrite, Floats) {
  struct Case {
    // Whole values keep ".0" so that they read back as floats and not integers. NaN and infinity
    // have no JSON form and become null.
    double value;
    const char* text;
  } cases[] = {
      {5.0, "5.0"}, {-0.0, "-0.0"}, {0.1, "0.1"}, {1.5, "1.5"}, {100.0, "100.0"},
      {1e20, "1e+20"}, {1.5e-7, "1.5e-07"}, {123456.789, "123456.789"},
      {std::numeric_limits<double>::quiet_NaN(), "null"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::compact(Json(c.value)), c.text) << c.value;
  // These need the full shortest round-trip digits or sit at the ends of the range: 0.1 + 0.2 is
  // not 0.3, and 5e-324 is the smallest positive double. The comparison below is exact on purpose.
  for (double d : {0.1 + 0.2, 1.0 / 3.0, 5e-324, 1.7976931348623157e308, -2.5e-300}) {
    auto back = json::parse(json::compact(Json(d)));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->is_number_float());
    EXPECT_EQ(back->get<double>(), d);
  }
}

TEST(JsonWrite, InvalidUtf8InValuesAndKeysIsReplaced) {
  Json v = Json::object();
  // The literal is split because a hex escape takes every hex digit after it, and "b" is one.
  v["k\xFF"] = "a\xE2\x82" "b";
  std::string out;
  EXPECT_NO_THROW(out = json::compact(v));
  EXPECT_EQ(out, "{\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD" "b\"}");
  EXPECT_NO_THROW((void)json::pretty(v));
  EXPECT_NO_THROW((void)json::canonical(v));
}

TEST(JsonEdit, SwapRemove) {
  auto v = *json::parse(R"({"a":1,"b":[2],"c":3,"d":4})");
  // The last member moves into the gap: taking `b` out of a, b, c, d leaves a, d, c. Later members
  // do not shift down, so callers cannot count on order after a removal.
  auto removed = json::swap_remove(v, "b");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, Json::array({2}));
  EXPECT_EQ(json::compact(v), R"({"a":1,"d":4,"c":3})");
  EXPECT_EQ(json::swap_remove(v, "c"), Json(3));  // the last member: nothing moves
  EXPECT_EQ(json::compact(v), R"({"a":1,"d":4})");
  EXPECT_EQ(json::swap_remove(v, "zz"), std::nullopt);
  Json array = Json::array({1});
  // An array gives nothing; "0" is not taken as an index.
  EXPECT_EQ(json::swap_remove(array, "0"), std::nullopt);
  v["e"] = 5;  // the object stays usable
  EXPECT_EQ(json::compact(v), R"({"a":1,"d":4,"e":5})");
}

TEST(JsonCompare, IgnoresKeyOrderOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {R"({"a":1,"b":{"x":[1,{"p":1,"q":2}],"y":2}})", R"({"b":{"y":2,"x":[1,{"q":2,"p":1}]},"a":1})", true},
      {"[1,2]", "[2,1]", false},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":1,"b":2})", R"({"a":1,"c":2})", false},
      {"1", "1.0", false},
      {"0.5", "0.5", true},
      {"null", "{}", false},
      {"\"1\"", "1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(json::same_json(*json::parse(c.a), *json::parse(c.b)), c.same) << c.a << " " << c.b;
  // Signed and unsigned storage of the same integer are equal, although an integer and a float, 1
  // and 1.0, are not.
  EXPECT_TRUE(json::same_json(Json(std::int64_t{7}), Json(std::uint64_t{7})));
  // Cast to unsigned, -1 would become exactly this maximum, so the sign has to be considered
  // before the values are compared.
  EXPECT_FALSE(json::same_json(Json(std::int64_t{-1}), Json(std::numeric_limits<std::uint64_t>::max())));
}

TEST(JsonPointer, Rfc6901) {
  // The odd keys probe the syntax: `~0` stands for "~" and `~1` for "/", "/" alone names the empty
  // key, and "01" is a valid member name though an array index may not have a leading zero.
  const auto doc = *json::parse(R"({"a":[10,{"b":20}],"m~n":1,"x/y":2,"":3,"01":4})");
  struct Case {
    const char* pointer;
    const char* found;  // compact text, or nullptr for nothing
  } cases[] = {
      {"", R"({"a":[10,{"b":20}],"m~n":1,"x/y":2,"":3,"01":4})"},
      {"/a/0", "10"}, {"/a/1/b", "20"}, {"/m~0n", "1"}, {"/x~1y", "2"}, {"/", "3"}, {"/01", "4"},
      {"/a/01", nullptr}, {"/a/-", nullptr}, {"/a/2", nullptr}, {"/a/+1", nullptr}, {"a", nullptr},
      {"/m~2n", nullptr}, {"/m~", nullptr}, {"/a/0/x", nullptr}, {"/missing", nullptr},
      {"/a/99999999999999999999999", nullptr},
  };
  for (const auto& c : cases) {
    // A null result means nothing was found, whether the pointer is malformed, the member is
    // missing or the index is too large for any integer.
    const Json* at = json::pointer(doc, c.pointer);
    if (c.found == nullptr) {
      EXPECT_EQ(at, nullptr) << c.pointer;
    } else {
      ASSERT_NE(at, nullptr) << c.pointer;
      EXPECT_EQ(json::compact(*at), c.found) << c.pointer;
    }
  }
  Json editable = doc;
  *json::pointer(editable, "/a/1/b") = 21;
  // The pointer led into the object itself, so the write through it shows up here.
  EXPECT_EQ(editable["a"][1]["b"], 21);
}

}  // namespace
