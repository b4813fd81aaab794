// The secret redactor and the two credential detectors.
#include "common/redaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using oxv::redaction::SecretRedactor;
using oxv::Json;

// UTF-8 stores this character in three bytes, so n counts characters, not bytes: redaction_cjk(8)
// is 24 bytes long.
std::string redaction_cjk(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "密";
  return out;
}

// The two length limits act differently. A value that is too short is dropped without an error, so
// "seven77" gives a valid redactor with nothing stored, while one byte over 4096 makes try_new
// fail. Repeats are stored once.
TEST(SecretRedactor, KeepsOnlyQualifyingSecretsWithinItsLimits) {
  struct Case {
    std::vector<std::string> values;
    size_t stored;
    std::string error;
  } cases[] = {
      {{"seven77"}, 0, ""},
      {{redaction_cjk(8)}, 1, ""},
      {{std::string(4096, 'a')}, 1, ""},
      {{std::string(4097, 'a')}, 0, "secret is too long for safe redaction (4097 bytes; maximum 4096)"},
      {{"secret-01", "secret-01", "short"}, 1, ""},
  };
  // An empty error marks a case that must succeed. The ASSERT checks come first because secrets()
  // and error() are each read only from a result in the matching state.
  for (const auto& c : cases) {
    auto built = SecretRedactor::try_new(c.values);
    if (c.error.empty()) {
      ASSERT_TRUE(built) << built.error().to_string();
      EXPECT_EQ(built->secrets().size(), c.stored);
    } else {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().to_string(), c.error);
    }
  }

  // The limit applies to what is left after filtering: 64 distinct values plus one repeat and one
  // short value make 66 entries, yet 64 count and the list is accepted.
  std::vector<std::string> many;
  for (int i = 0; i < 64; ++i) many.push_back("secret-value-" + std::to_string(i));
  many.push_back("secret-value-3");  // a repeat never counts against the limit
  many.push_back("tiny");
  ASSERT_TRUE(SecretRedactor::try_new(many));
  // This is the 65th distinct value. The list now has 67 entries, but the error reports 65.
  many.push_back("secret-value-64");
  auto refused = SecretRedactor::try_new(many);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "too many secrets for safe redaction (65; maximum 64)");
  // The one-value form never fails: a refused value leaves the empty redactor.
  EXPECT_TRUE(SecretRedactor(std::string(5000, 'x')).empty());
}

TEST(SecretRedactor, ReplacesLongestFirstInTextsKeysAndLists) {
  // The shorter secret is a prefix of the longer one and is listed first. Replacing in list order
  // would turn "abcdefgh-longer" into "[REDACTED]-longer" and leak the tail.
  auto redactor = SecretRedactor::try_new(std::vector<std::string>{"abcdefgh", "abcdefgh-longer"});
  ASSERT_TRUE(redactor);
  EXPECT_EQ(redactor->redact_text("x abcdefgh-longer y abcdefgh"), "x [REDACTED] y [REDACTED]");
  EXPECT_TRUE(redactor->contains_secret("..abcdefgh.."));
  EXPECT_FALSE(redactor->contains_secret("abcdefg"));

  const SecretRedactor one("12345678");
  // Keys and strings at any depth shown here are redacted, even inside a longer string, but the
  // number with the same digits stays a number.
  Json value = Json::parse(R"({"12345678": 1, "list": ["12345678", "a12345678b"], "n": 12345678})");
  one.redact_value(value);
  EXPECT_EQ(value.dump(), R"({"[REDACTED]":1,"list":["[REDACTED]","a[REDACTED]b"],"n":12345678})");

  // Two keys that redact alike: one member, at the first key's position, with the later value.
  Json clash = Json::parse(R"({"12345678": 1, "[REDACTED]": 2, "z": 3})");
  one.redact_value(clash);
  EXPECT_EQ(clash.dump(), R"({"[REDACTED]":2,"z":3})");

  const SecretRedactor none;
  EXPECT_EQ(none.redact_text("12345678"), "12345678");
  EXPECT_FALSE(none.contains_secret("12345678"));
}

// A secret echoed inside a JSON text with some or all of its characters escaped is the same secret.
TEST(SecretRedactor, FindsSecretsSpelledWithJsonEscapes) {
  const SecretRedactor token("sk-live/01\"密😀");
  struct Case {
    std::string text;
    std::string redacted;
  } cases[] = {
      {R"({"auth":"\u0073k-live\/01\"密😀"})", R"({"auth":"[REDACTED]"})"},
      {R"(\u0073\u006B\u002d\u006c\u0069\u0076\u0065\u002f\u0030\u0031\u0022\u5bc6\ud83d\ude00 end)", "[REDACTED] end"},
      {"sk-live/01\"密😀", "[REDACTED]"},
      {R"(a \u0073k-live/01\"密😀 b \u0073k-live/01\"密😀)", "a [REDACTED] b [REDACTED]"},
      // Not the secret: a different character, a broken escape, half a surrogate pair.
      {R"(\u0074k-live/01\"密😀)", R"(\u0074k-live/01\"密😀)"},
      {R"(\u73k-live/01\"密😀)", R"(\u73k-live/01\"密😀)"},
      {R"(sk-live/01\"密\ud83d)", R"(sk-live/01\"密\ud83d)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(token.redact_text(c.text), c.redacted) << c.text;
    // Detection must agree with replacement, so the expected answer is whether the redacted text
    // differs from the input.
    EXPECT_EQ(token.contains_secret(c.text), c.redacted != c.text) << c.text;
  }
  Json value = Json::parse(R"({"echo": "{\"token\":\"\\u0073k-live/01\\\"密😀\"}"})");
  token.redact_value(value);
  EXPECT_EQ(value["echo"], R"({"token":"[REDACTED]"})");
}

TEST(SecretDetectors, NamesAndLaunchArguments) {
  for (const char* name : {"GITHUB_TOKEN", "gh_pat", "OPENAI_API_KEY", "MYAPIKEY", "DB_CONNECTION_STRING",
                           "DATABASE_URL", "REDIS_DSN"}) {
    EXPECT_TRUE(oxv::redaction::name_looks_secret(name)) << name;
  }
  // Containing a secret word is not enough: TOKENIZER and AUTHOR only begin with one, and the
  // plural API_KEYS does not count. The hyphenated api-key is refused here, though the argument
  // check below accepts --api-key.
  for (const char* name : {"PATH", "TOKENIZER", "AUTHOR", "api-key", "API_KEYS"}) {
    EXPECT_FALSE(oxv::redaction::name_looks_secret(name)) << name;
  }

  // Each list is one command line, and the answer covers the whole of it. The name may carry its
  // value after "=" or ":", or leave it to the next argument.
  struct Case {
    std::vector<std::string> args;
    bool secret;
  } cases[] = {
      {{"--token=abc"}, true},
      {{"-H", "Authorization: Bearer abc"}, true},
      {{"API_KEY"}, true},
      {{"/apikey:xyz"}, true},
      {{"--client_secret", "xyz"}, true},
      // In an option's or a key's name "-" separates words as "_" does.
      {{"--client-secret", "xyz"}, true},
      {{"--api-key=sk-abcdef123456"}, true},
      {{"--auth-token", "abc"}, true},
      {{"--client-secret=xyz"}, true},
      {{"-access-key=xyz"}, true},
      {{"x-api-key: xyz"}, true},
      {{"/usr/bin/server"}, false},
      {{"--verbose"}, false},
      {{"--tokenizer", "bpe"}, false},
      {{"--author=me", "--api-keys-file", "keys.txt"}, false},
      {{"--path=/tmp/x"}, false},
      {{"KEY=1"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oxv::redaction::arguments_contain_secret(c.args), c.secret) << Json(c.args).dump();
  }
}

}  // namespace
