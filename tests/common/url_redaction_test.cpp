// Addresses with known secrets: the secret is masked wherever it sits (a query value under any key, a
// path segment, percent-encoded), the rest of the address stays readable, and redact_url's own rules
// still apply.
#include "common/url_redaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(UrlRedaction, KnownSecretsAreMaskedWhereverTheySit) {
  const std::vector<std::string> secrets = {"tok en/SECRET+1"};
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"https://p.test/sso?ticket=tok%20en%2FSECRET%2B1&next=%2Fadmin", "https://p.test/sso?ticket=REDACTED&next=%2Fadmin"},
      {"https://p.test/sso?ticket=tok+en%2FSECRET%2B1", "https://p.test/sso?ticket=REDACTED"},
      {"https://p.test/sso/tok%20en%2fSECRET%2b1/x", "https://p.test/sso/REDACTED/x"},
      {"https://user:pw@p.test/a?token=abc&keep=1", "https://REDACTED:REDACTED@p.test/a?token=REDACTED&keep=1"},
      {"not an address tok en/SECRET+1", "not an address REDACTED"},
  };
  for (const auto& c : cases) EXPECT_EQ(oxv::redaction::redact_url_with_secrets(c.in, secrets), c.out) << c.in;
  // No secrets, or an empty one: redact_url alone.
  const std::vector<std::string> empty = {""};
  EXPECT_EQ(oxv::redaction::redact_url_with_secrets("https://p.test/a?x=1", empty), "https://p.test/a?x=1");
  EXPECT_EQ(oxv::redaction::redact_url_with_secrets("https://p.test/a?key=1", {}),
            oxv::redaction::redact_url("https://p.test/a?key=1"));
}

}  // namespace
