// The runtime tier: the memory boundary, the two environment overrides and what is ignored of them, and
// the record as the front end sees it.
#include "agent/runtime_tier.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/settings.h"

namespace {

using agent::runtime_tier::inspect_runtime_tier_for;

// One GiB in bytes, so 8 * kTierGib is reported as 8192 MiB.
constexpr uint64_t kTierGib = 1024ull * 1024 * 1024;

TEST(RuntimeTier, DecidesFromMemoryAndEnvironment) {
  // The boundary lies between 8448 MiB (lowmem) and 8449 MiB (standard), and a partial MiB is
  // dropped: 8449 MiB plus 1023 bytes counts as 8449. Unknown or zero memory is taken as 16384
  // MiB. A RAM override that is empty, zero, negative or not a number is ignored and does not
  // count as forced.
  struct Case {
    std::optional<std::string> ram_override, force;
    std::optional<uint64_t> detected_bytes;
    std::string tier;
    uint64_t ram_mib;
    bool forced;
  } cases[] = {
      {{}, {}, 8 * kTierGib, "lowmem", 8192, false},
      {{}, {}, 32 * kTierGib, "standard", 32768, false},
      {{}, {}, 8449ull * 1024 * 1024 + 1023, "standard", 8449, false},
      {{}, {}, std::nullopt, "standard", 16384, false},
      {{}, {}, 0, "standard", 16384, false},
      {"8448", {}, 32 * kTierGib, "lowmem", 8448, true},
      {" 8449\t", {}, 4 * kTierGib, "standard", 8449, true},
      {"0", {}, 4 * kTierGib, "lowmem", 4096, false},
      {"-5", {}, 4 * kTierGib, "lowmem", 4096, false},
      {"lots", {}, 4 * kTierGib, "lowmem", 4096, false},
      {"", {}, 32 * kTierGib, "standard", 32768, false},
      {{}, "YES", 32 * kTierGib, "lowmem", 32768, true},
      {{}, " LowMem ", 32 * kTierGib, "lowmem", 32768, true},
      {{}, "standard", 8 * kTierGib, "standard", 8192, true},
      {{}, "0", 8 * kTierGib, "standard", 8192, true},
      {{}, "off", 8 * kTierGib, "lowmem", 8192, false},
      {"4096", "no", 32 * kTierGib, "standard", 4096, true},
  };
  for (const Case& c : cases) {
    // Created inside the loop so that the settings of one case end with it. A nullopt leaves the
    // variable unset, which also hides a value from the machine's own environment.
    oxv::settings::ScopedOverrides env;
    env.set("OXVANTIS_RAM_MIB_OVERRIDE", c.ram_override);
    env.set("OXVANTIS_FORCE_LOWMEM", c.force);
    const auto status = inspect_runtime_tier_for(c.detected_bytes);
    const std::string label = c.ram_override.value_or("-") + "/" + c.force.value_or("-");
    EXPECT_EQ(status.tier, c.tier) << label;
    EXPECT_EQ(status.physical_ram_mib, c.ram_mib) << label;
    EXPECT_EQ(status.forced_by_env, c.forced) << label;
    // The three limits depend on the tier alone: a machine with 8192 MiB that is forced to
    // "standard" still gets 10, 82 and 3.
    const bool low = c.tier == "lowmem";
    EXPECT_EQ(status.safe_read_batch_limit, low ? 2u : 10u) << label;
    EXPECT_EQ(status.deck_preview_dpi, low ? 64u : 82u) << label;
    EXPECT_EQ(status.max_cached_canvas_sessions, low ? 2u : 3u) << label;
  }
}

TEST(RuntimeTier, ReadsTheMachineAndFollowsTheEnvironmentAtEveryCall) {
  // Must hold before going on, because the value is dereferenced further down.
  ASSERT_TRUE(agent::runtime_tier::physical_memory_bytes().value_or(0) > 0);
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_RAM_MIB_OVERRIDE", std::nullopt);
  env.set("OXVANTIS_FORCE_LOWMEM", "true");
  EXPECT_EQ(agent::runtime_tier::effective_deck_preview_dpi(), 64u);
  EXPECT_EQ(agent::runtime_tier::effective_safe_read_batch_limit(), 2u);
  // The same process now gets the other tier, which shows that the earlier answer was not kept.
  env.set("OXVANTIS_FORCE_LOWMEM", "false");
  const auto status = agent::runtime_tier::inspect_runtime_tier();
  EXPECT_EQ(status.deck_preview_dpi, 82u);
  EXPECT_EQ(status.physical_ram_mib, *agent::runtime_tier::physical_memory_bytes() / (1024 * 1024));
  // Compares the exact text, so the order of the keys counts too. "false" forces the standard
  // tier, so forced_by_env is true and the limits are the same on a machine of any size.
  EXPECT_EQ(oxv::json::compact(status.to_json()),
            "{\"tier\":\"standard\",\"physical_ram_mib\":" + std::to_string(status.physical_ram_mib) +
                ",\"forced_by_env\":true,\"safe_read_batch_limit\":10,\"deck_preview_dpi\":82,"
                "\"max_cached_canvas_sessions\":3}");
}

}  // namespace
