// The home-path redactor on Unix homes (macOS and Linux shapes) and Windows homes: which homes give a
// redactor, the boundary rule, credential fragments, and the JSON walks used on requests and replies.
#include "model_gateway/path_privacy.h"

#include <gtest/gtest.h>

#include "common/settings.h"

namespace {

using model_gateway::path_privacy::UserHomeRedactor;
using oxv::Json;

TEST(PathPrivacy, WhichHomesGiveARedactor) {
  struct Case {
    std::string home;
    std::vector<std::pair<std::string, std::string>> pairs;
  } cases[] = {
      {"/Users/demo", {{"/Users/demo", "/Users/oxv_local_user"}}},
      {"  /Users/demo/ ", {{"/Users/demo", "/Users/oxv_local_user"}}},
      {"/home/alice", {{"/home/alice", "/home/oxv_local_user"}}},
      {"/home/alice//", {{"/home/alice", "/home/oxv_local_user"}}},
      {"C:\\Users\\demo", {{"C:\\Users\\demo", "C:\\Users\\oxv_local_user"}, {"C:/Users/demo", "C:/Users/oxv_local_user"}}},
      {"d:/Users/demo\\", {{"d:\\Users\\demo", "d:\\Users\\oxv_local_user"}, {"d:/Users/demo", "d:/Users/oxv_local_user"}}},
      {"/root", {}},
      {"/var/root", {}},
      {"/Users/root", {}},
      {"/Users/Shared", {}},
      {"/home/USER", {}},
      {"/home/oxv_local_user", {}},
      {"/home/a", {}},
      {"/home/a/b", {}},
      {"/home/", {}},
      {"/", {}},
      {"   ", {}},
      {"C:\\Users\\x", {}},
      {"C:\\Temp\\demo", {}},
      {"relative/home", {}},
  };
  for (const auto& c : cases) {
    auto redactor = UserHomeRedactor::from_home_str(c.home);
    if (c.pairs.empty()) {
      EXPECT_FALSE(redactor) << c.home;
    } else {
      ASSERT_TRUE(redactor) << c.home;
      EXPECT_EQ(redactor->pairs(), c.pairs) << c.home;
    }
  }
}

TEST(PathPrivacy, ScrubsAtBoundariesAndRehydrates) {
  auto mac = *UserHomeRedactor::from_home_str("/Users/demo");
  auto linux_home = *UserHomeRedactor::from_home_str("/home/alice");
  auto windows = *UserHomeRedactor::from_home_str("C:\\Users\\demo");
  struct Case {
    const UserHomeRedactor* redactor;
    std::string in;
    std::optional<std::string> scrubbed;
  } cases[] = {
      {&mac, "/Users/demo/Documents/a.txt", "/Users/oxv_local_user/Documents/a.txt"},
      {&mac, "/Users/demobox/x and /Users/demo2", std::nullopt},
      {&mac, "ends in /Users/demo", "ends in /Users/oxv_local_user"},
      {&mac, "/Users/demo.bak /Users/demo-x", std::nullopt},
      {&mac, "\"/Users/demo\",'/Users/demo':(/Users/demo)", "\"/Users/oxv_local_user\",'/Users/oxv_local_user':(/Users/oxv_local_user)"},
      {&mac, "/Users/demo/.ssh/id_rsa.pub", "/Users/oxv_local_user/[REDACTED_CREDENTIAL_PATH].pub"},
      {&linux_home, "cd /home/alice && cat /home/alice/.aws/credentials", "cd /home/oxv_local_user && cat /home/oxv_local_user/[REDACTED_CREDENTIAL_PATH]"},
      {&linux_home, "/home/alice2/x /home/alicex", std::nullopt},
      {&linux_home, "/root/.ssh/id_ed25519", "/root/[REDACTED_CREDENTIAL_PATH]"},
      {&linux_home, "~/.gnupg/private-keys-v1.d and Library/Keychains/login.keychain-db",
       "~/[REDACTED_CREDENTIAL_PATH] and [REDACTED_CREDENTIAL_PATH]"},
      {&windows, "C:\\Users\\demo\\a and C:/Users/demo/b", "C:\\Users\\oxv_local_user\\a and C:/Users/oxv_local_user/b"},
      {&linux_home, "nothing here", std::nullopt},
  };
  for (const auto& c : cases) {
    auto scrubbed = c.redactor->scrub_str(c.in);
    EXPECT_EQ(scrubbed, c.scrubbed) << c.in;
    if (scrubbed && scrubbed->find("[REDACTED") == std::string::npos) {
      EXPECT_EQ(c.redactor->rehydrate_str(*scrubbed), c.in);
    }
  }
  // The home comes back, the credential marker stays.
  EXPECT_EQ(mac.rehydrate_str("/Users/oxv_local_user/[REDACTED_CREDENTIAL_PATH].pub"),
            "/Users/demo/[REDACTED_CREDENTIAL_PATH].pub");
  EXPECT_EQ(linux_home.rehydrate_str("/home/oxv_local_userx"), std::nullopt);
}

TEST(PathPrivacy, JsonWalksTouchOnlyStringValues) {
  auto redactor = *UserHomeRedactor::from_home_str("/home/alice");
  Json messages = Json::parse(R"([
    {"role": "user", "content": "open /home/alice/a.md", "/home/alice": 1},
    {"role": "assistant", "tool_calls": [{"function": {"arguments": "{\"path\":\"/home/alice/b\"}"}}]},
    {"role": "tool", "content": null, "n": 3, "flag": true}])");
  EXPECT_EQ(redactor.scrub_messages_value(messages), 2u);
  EXPECT_EQ(messages[0]["content"], "open /home/oxv_local_user/a.md");
  EXPECT_TRUE(messages[0].contains("/home/alice"));  // keys are never rewritten
  EXPECT_EQ(messages[1]["tool_calls"][0]["function"]["arguments"], "{\"path\":\"/home/oxv_local_user/b\"}");

  Json reply = Json::parse(R"({"model": "/home/oxv_local_user", "choices": [{"message": {"content": "see /home/oxv_local_user/a.md"}}]})");
  EXPECT_EQ(redactor.rehydrate_response_value(reply), 1u);
  EXPECT_EQ(reply["choices"][0]["message"]["content"], "see /home/alice/a.md");
  EXPECT_EQ(reply["model"], "/home/oxv_local_user");
  Json no_choices = Json::parse(R"({"content": "/home/oxv_local_user"})");
  EXPECT_EQ(redactor.rehydrate_response_value(no_choices), 0u);
  EXPECT_EQ(no_choices["content"], "/home/oxv_local_user");
}

TEST(PathPrivacy, FromEnvironment) {
  struct Case {
    std::optional<std::string> disable, home, profile;
    std::optional<std::string> real_prefix;
  } cases[] = {
      {std::nullopt, "/home/alice", std::nullopt, "/home/alice"},
      {" 1 ", "/home/alice", std::nullopt, std::nullopt},
      {"true", "/home/alice", std::nullopt, "/home/alice"},
      {std::nullopt, "  ", "C:\\Users\\bob", "C:\\Users\\bob"},
      {std::nullopt, std::nullopt, "/Users/carol", "/Users/carol"},
      {std::nullopt, "/root", "/home/dave", std::nullopt},  // a set HOME wins even when it gives nothing
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    oxv::settings::ScopedOverrides env;
    env.set("OXVANTIS_DISABLE_PATH_PRIVACY", c.disable);
    env.set("HOME", c.home);
    env.set("USERPROFILE", c.profile);
    auto redactor = UserHomeRedactor::from_env();
    ASSERT_EQ(redactor.has_value(), c.real_prefix.has_value()) << c.home.value_or("-");
    if (redactor) {
      EXPECT_EQ(redactor->pairs().front().first, *c.real_prefix);
    }
  }
}

}  // namespace
