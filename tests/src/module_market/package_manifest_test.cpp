// Package manifests: what the reader refuses, what it defaults, and the two written forms.
#include <gtest/gtest.h>

#include "common/json.h"
#include "module_market/package_manifest.h"

namespace {

using oxv::Json;

// Holds fields without giving any that the reader can default, so the tests can add, change or
// erase one key and know what caused the result.
Json pm_minimal() {
  return {{"schema_version", "1.0.0"}, {"module_id", "com.example.tool"}, {"package_type", "tool_pack"},
          {"version", "1.2.3"}, {"display_name", "Tool"}, {"distribution", "market"}, {"released", true},
          {"size_bytes", 10}, {"sha256", "ab"}, {"license", "MIT"}, {"entitlement_tier", "free"},
          {"seat_scope", "user"}, {"offline_grace_seconds", 0}};
}

TEST(PackageManifest, RefusesWhatTheFormatForbids) {
  auto refused = [](const std::string& text) { return !module_market::manifest_from_json_text(text).has_value(); };
  const std::string minimal = oxv::json::compact(pm_minimal());
  // The base text must be accepted first, or the refusals below would prove nothing about the
  // edited key.
  ASSERT_FALSE(refused(minimal));

  // substr(1) cuts the opening brace so that the new keys join the same object. The text is
  // spliced by hand because a Json object cannot hold a key twice.
  EXPECT_TRUE(refused(R"({"version":"1","version":"2",)" + minimal.substr(1)));
  Json without = pm_minimal();
  without.erase("license");
  without.erase("display_name");
  // Both license and display_name are gone, and the error names display_name, the earlier of the
  // two in the manifest's field order, whatever order they were erased in.
  EXPECT_EQ(module_market::manifest_from_json_text(oxv::json::compact(without)).error(),
            "missing field `display_name`");

  struct Case {
    const char* key;
    Json value;
  } cases[] = {
      {"package_type", "Tool_Pack"}, {"distribution", "Market"}, {"size_bytes", -1}, {"size_bytes", 1.5},
      {"platform_targets", nullptr}, {"files", nullptr},         {"ui_schema", nullptr}, {"ui_schema", Json::array()},
      {"released", "true"},
      {"ui_contributions", Json::array({{{"schema_version", "ui-contribution-v1"}, {"kind", "page"}, {"id", "p"},
                                         {"label", "P"}, {"slot", "workspace.page"}, {"content", Json::object()},
                                         {"unknown", 1}}})},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps one bad value from hiding the next.
    Json value = pm_minimal();
    value[c.key] = c.value;
    EXPECT_TRUE(refused(oxv::json::compact(value))) << c.key << " = " << c.value.dump();
  }
}

TEST(PackageManifest, DefaultsAndWrittenForms) {
  Json value = pm_minimal();
  // This is 2^64 - 1, the largest unsigned 64-bit value; a detour through a signed integer or a
  // double would change it.
  value["size_bytes"] = 18446744073709551615ULL;
  // An unknown key at the top level is accepted and dropped on writing, while one inside a ui
  // contribution is refused in the test above.
  value["unknown_top"] = {{"x", 1}};
  // Null reads as absent here, unlike platform_targets, files and ui_schema, where null is
  // refused.
  value["entrypoint"] = nullptr;
  value["dependencies"] = Json::array({{{"module_id", "com.example.dep"}, {"version", "1.0.0"}}});
  value["ui_schema"] = {{"zeta", 1}, {"beta", {{"y", 1}, {"x", 2}}}, {"Alpha", true}};
  auto manifest = module_market::manifest_from_json_text(oxv::json::pretty(value));
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_FALSE(manifest->entrypoint.has_value());
  EXPECT_TRUE(manifest->dependencies[0].required);
  EXPECT_FALSE(manifest->dependencies[0].shared);

  // The top-level keys of ui_schema come out in byte order, so "Alpha" precedes "beta" and "zeta",
  // while the nested object keeps its order of y before x. Empty lists are written, but the absent
  // entrypoint is not.
  EXPECT_EQ(manifest->to_json_text(),
            R"({"schema_version":"1.0.0","module_id":"com.example.tool","package_type":"tool_pack","version":"1.2.3",)"
            R"("display_name":"Tool","distribution":"market","released":true,"size_bytes":18446744073709551615,)"
            R"("sha256":"ab","platform_targets":[],"capabilities":[],"permissions":[],)"
            R"("ui_schema":{"Alpha":true,"beta":{"y":1,"x":2},"zeta":1},"ui_contributions":[],)"
            R"("dependencies":[{"module_id":"com.example.dep","version":"1.0.0","required":true,"shared":false}],)"
            R"("files":[],"license":"MIT","entitlement_tier":"free","seat_scope":"user","offline_grace_seconds":0})");
  // The text writer and the value writer must agree byte for byte, including key order.
  EXPECT_EQ(oxv::json::compact(manifest->to_json_value()), manifest->to_json_text());

  // What was written reads back to a record that writes the same text.
  auto again = module_market::manifest_from_json_text(manifest->to_json_text());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->to_json_text(), manifest->to_json_text());

  // Optional fields appear once present; the capability always with its six keys.
  manifest->capability = agent_records::capability::CapabilitySpecDeclaration{};
  manifest->capability->tools_add = {"t"};
  manifest->signature_key_id = "k";
  const Json written = manifest->to_json_value();
  EXPECT_EQ(oxv::json::compact(written["capability"]),
            R"({"extends":null,"tools_add":["t"],"tools_remove":[],"permissions":[],"skills":[],"persona":null})");
  // The key id is set without a signature, which shows that the two fields are written
  // independently.
  EXPECT_TRUE(written.contains("signature_key_id"));
  EXPECT_FALSE(written.contains("signature"));
  EXPECT_FALSE(written.contains("entrypoint"));
}

}  // namespace
