// Masking by key name and text shape, after the run's secret redactor has replaced the secret values
// it knows.
#include <gtest/gtest.h>

#include "common/redaction.h"
#include "main/sensitive_redaction.h"

namespace {

using oxv::Json;

TEST(RedactSensitiveKeys, KeysAndTexts) {
  Json value = {
      {"Proxy-Authorization", "Basic abc"},
      {"X-Api-Key", "plain-value"},
      {" API-KEY ", 12345},
      {"credentials", {{"user", "u"}, {"token", "t"}}},
      {"Set-Cookie", Json::array({"a=b"})},
      {"header", "  BeArEr abc.def"},
      {"scheme", "Basic abc"},
      {"bearer_word", "bearer"},
      {"links", Json::array({"https://user:pw@example.com:8443/p?q=1#f", Json::array({"http://u@h.example/"}),
                             "ftp://user:pw@example.com/", "not a url", 5, nullptr, true})},
  };
  main_app::redact_sensitive_keys(value);
  EXPECT_EQ(value["Proxy-Authorization"], "[REDACTED]");
  EXPECT_EQ(value["X-Api-Key"], "plain-value");
  // Capitals and surrounding spaces do not keep a key from matching. The mask replaces values of
  // every type tried here: this number, the credentials object and the Set-Cookie array each
  // become one string.
  EXPECT_EQ(value[" API-KEY "], "[REDACTED]");
  EXPECT_EQ(value["credentials"], "[REDACTED]");
  EXPECT_EQ(value["Set-Cookie"], "[REDACTED]");
  // This key is harmless, so the text decides: leading spaces and mixed case still count as a
  // bearer value. The word "bearer" with nothing after it stays.
  EXPECT_EQ(value["header"], "[REDACTED]");
  EXPECT_EQ(value["scheme"], "Basic abc");
  EXPECT_EQ(value["bearer_word"], "bearer");
  // Only http and https links lose their user part; port, path, query and fragment remain. Nested
  // arrays are walked, and items that are not strings pass through unchanged.
  EXPECT_EQ(value["links"], Json::array({"https://example.com:8443/p?q=1#f", Json::array({"http://h.example/"}),
                                         "ftp://user:pw@example.com/", "not a url", 5, nullptr, true}));
}

TEST(RedactValue, KnownSecretsThenKeys) {
  const oxv::redaction::SecretRedactor redactor(std::string("tok-account-0123456789"));
  Json value = {{"note", "key tok-account-0123456789 here"},
                {"tok-account-0123456789", 1},
                {"api_key", "anything"},
                {"nested", Json::array({Json{{"password", Json::object()}}})}};
  main_app::redact_value(value, redactor);
  // A known secret is replaced inside object keys too. Comparing the compact text also pins the
  // key order.
  EXPECT_EQ(oxv::json::compact(value),
            R"({"note":"key [REDACTED] here","[REDACTED]":1,"api_key":"[REDACTED]","nested":[{"password":"[REDACTED]"}]})");
  // The empty redactor leaves the key rules.
  Json plain = {{"secret", "s"}, {"a", "tok-account-0123456789"}};
  main_app::redact_value(plain, oxv::redaction::SecretRedactor());
  // The token stays this time, because an empty redactor knows no values and "a" is no sensitive
  // key.
  EXPECT_EQ(plain, (Json{{"secret", "[REDACTED]"}, {"a", "tok-account-0123456789"}}));
}

}  // namespace
