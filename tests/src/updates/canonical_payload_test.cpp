// The canonical payload that signed manifests are verified over: key order at every depth, the escapes
// of strings, the top-level "signature" removal, and agreement with Python's own canonical writer.
#include <gtest/gtest.h>

#include "common/json.h"
#include "common/process.h"
#include "updates/canonical_payload.h"

namespace {

using oxv::Json;

Json cp_parse(std::string_view text) { return *oxv::json::parse(text); }

TEST(CanonicalPayload, OrdersEscapesAndDropsOnlyTheTopSignature) {
  EXPECT_EQ(updates::canonicalize_value(cp_parse(R"({"b":1,"a":{"d":true,"c":null}})")),
            R"({"a":{"c":null,"d":true},"b":1})");
  // Byte order: upper case before lower case, a prefix first, non-ASCII last.
  EXPECT_EQ(updates::canonicalize_value(cp_parse(R"({"ab":1,"é":2,"a_b":3,"a":4,"Z":5})")),
            R"({"Z":5,"a":4,"a_b":3,"ab":1,"é":2})");
  EXPECT_EQ(updates::canonicalize_value(Json("tab\tlf\nus\x1f/é\"\\")), "\"tab\\tlf\\nus\\u001f/é\\\"\\\\\"");
  // The same text with or without white space and escapes gives the same payload.
  EXPECT_EQ(updates::canonicalize_value(cp_parse("{ \"x\" : [ 1 , \"\\u00e9\" ] }")),
            updates::canonicalize_value(cp_parse(R"({"x":[1,"é"]})")));

  auto payload =
      updates::canonical_manifest_payload_from_value(cp_parse(R"({"signature":"s","z":{"signature":"kept"},"a":[]})"));
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(*payload, R"({"a":[],"z":{"signature":"kept"}})");
  for (const char* root : {"[1]", "\"text\"", "3"}) {
    EXPECT_EQ(updates::canonical_manifest_payload_from_value(cp_parse(root)).error(), "manifest root must be object");
  }
}

TEST(CanonicalPayload, MatchesPythonSortedCompactDump) {
  if (!oxv::process::find_in_path("python3")) FAIL() << "python3 is missing: install it with `apt-get install python3`";
  const Json value = cp_parse(R"({
    "version": "1.0.0", "size": 18446744073709551615, "neg": -9223372036854775808, "zero": 0,
    "nested": {"b": [1, {"y": "\u0001\b\f\r", "x": "中文 / ✓"}], "a": {"signature": "inner"}},
    "Upper": "\u007f", "emoji": "😀", "": "empty key"
  })");
  const std::string script =
      "import json,sys\n"
      "v=json.loads(sys.stdin.read())\n"
      "sys.stdout.write(json.dumps(v,sort_keys=True,separators=(',',':'),ensure_ascii=False))\n";
  oxv::process::RunOptions options;
  options.stdin_data = oxv::json::compact(value);
  auto out = oxv::process::run({"python3", "-c", script}, options);
  ASSERT_TRUE(out.has_value()) << out.error();
  ASSERT_TRUE(out->success()) << out->err;
  EXPECT_EQ(updates::canonicalize_value(value), out->out);
}

}  // namespace
