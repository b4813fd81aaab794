// The resource tier of this machine: machines with little memory run fewer read-only tool calls side by
// side, cache fewer canvas sessions and render deck previews at a lower resolution. The runtime tier
// command shows the whole record; the deck preview and the run loop take the derived limits.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"

namespace agent::runtime_tier {

struct RuntimeTierStatus {
  std::string tier;                     // "lowmem" or "standard"
  uint64_t physical_ram_mib = 0;        // detected or overridden memory behind the decision
  bool forced_by_env = false;           // an environment value decided the tier or supplied the memory
  uint64_t safe_read_batch_limit = 0;   // read-only tool calls per parallel batch
  uint32_t deck_preview_dpi = 0;        // resolution of deck preview images
  uint64_t max_cached_canvas_sessions = 0;

  oxv::Json to_json() const;
};

// The machine's physical memory in bytes, read once per process; none when it cannot be read.
std::optional<uint64_t> physical_memory_bytes();

// The tier from OXVANTIS_RAM_MIB_OVERRIDE, OXVANTIS_FORCE_LOWMEM (both read at every call) and the
// machine's memory.
RuntimeTierStatus inspect_runtime_tier();
// The same decision for a machine whose memory reads as `detected_bytes` (none or 0: unreadable,
// counted as 16 GiB).
RuntimeTierStatus inspect_runtime_tier_for(std::optional<uint64_t> detected_bytes);

uint32_t effective_deck_preview_dpi();
uint64_t effective_safe_read_batch_limit();

}  // namespace agent::runtime_tier
