/*
 * Sorts the machine into a low-memory or a standard tier and derives its limits from that. The
 * memory size comes from an override setting, else from the kernel's figure, else from a fixed
 * fallback. A forcing setting can then decide the tier whatever the memory says. Only the kernel's
 * figure is kept for the life of the process; the settings are looked up at each call, so two
 * calls can give different tiers.
 */
#include "agent/runtime_tier.h"

#include <sys/sysinfo.h>

#include <charconv>
#include <string_view>

#include "common/settings.h"
#include "common/text.h"

namespace agent::runtime_tier {

namespace {

constexpr uint64_t kTierMib = 1024 * 1024;
constexpr uint64_t kUnreadableMemoryMib = 16384;
// 8 GiB machines report a little more than 8192 MiB; everything up to this is still low-memory.
constexpr uint64_t kStandardFromMib = 8449;

// Fills only the tier name and its limits; the caller still has to set the memory figure and
// forced_by_env.
RuntimeTierStatus tier_values(bool lowmem) {
  RuntimeTierStatus status;
  status.tier = lowmem ? "lowmem" : "standard";
  status.safe_read_batch_limit = lowmem ? 2 : 10;
  status.deck_preview_dpi = lowmem ? 64 : 82;
  status.max_cached_canvas_sessions = lowmem ? 2 : 3;
  return status;
}

std::optional<uint64_t> tier_ram_override() {
  const auto raw = oxv::settings::get("OXVANTIS_RAM_MIB_OVERRIDE");
  if (!raw) return std::nullopt;
  const std::string_view text = oxv::text::trim(*raw);
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole trimmed text must be a positive number: "8192" is taken, while "8192MB", "-1", "0"
  // and a number too large for 64 bits count as no override.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value == 0) return std::nullopt;
  return value;
}

// true: lowmem, false: standard, none: no forcing value.
std::optional<bool> tier_forced_lowmem() {
  const auto raw = oxv::settings::get("OXVANTIS_FORCE_LOWMEM");
  if (!raw) return std::nullopt;
  const std::string word = oxv::text::ascii_lower(oxv::text::trim(*raw));
  if (word == "1" || word == "true" || word == "yes" || word == "lowmem") return true;
  if (word == "0" || word == "false" || word == "no" || word == "standard") return false;
  return std::nullopt;
}

}  // namespace

oxv::Json RuntimeTierStatus::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["tier"] = tier;
  out["physical_ram_mib"] = physical_ram_mib;
  out["forced_by_env"] = forced_by_env;
  out["safe_read_batch_limit"] = safe_read_batch_limit;
  out["deck_preview_dpi"] = deck_preview_dpi;
  out["max_cached_canvas_sessions"] = max_cached_canvas_sessions;
  return out;
}

std::optional<uint64_t> physical_memory_bytes() {
  static const std::optional<uint64_t> bytes = []() -> std::optional<uint64_t> {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return std::nullopt;
    const uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    // totalram counts units of mem_unit bytes; it is widened before the multiplication so that the
    // product is formed in 64 bits.
    return static_cast<uint64_t>(info.totalram) * unit;
  }();
  return bytes;
}

RuntimeTierStatus inspect_runtime_tier_for(std::optional<uint64_t> detected_bytes) {
  uint64_t memory_mib = kUnreadableMemoryMib;
  bool overridden = false;
  if (auto forced_mib = tier_ram_override()) {
    memory_mib = *forced_mib;
    overridden = true;
  } else if (detected_bytes && *detected_bytes != 0) {
    // Whole MiB, rounded down: 8589934592 bytes give 8192, which is below 8449 and so low-memory.
    memory_mib = *detected_bytes / kTierMib;
  }

  RuntimeTierStatus status;
  // The forcing value beats the memory, but physical_ram_mib below still reports the memory found:
  // forcing "standard" on a 4096 MiB machine gives the standard limits next to 4096.
  if (auto forced = tier_forced_lowmem()) {
    status = tier_values(*forced);
    status.forced_by_env = true;
  } else {
    status = tier_values(memory_mib < kStandardFromMib);
    status.forced_by_env = overridden;
  }
  status.physical_ram_mib = memory_mib;
  return status;
}

RuntimeTierStatus inspect_runtime_tier() { return inspect_runtime_tier_for(physical_memory_bytes()); }

uint32_t effective_deck_preview_dpi() { return inspect_runtime_tier().deck_preview_dpi; }

uint64_t effective_safe_read_batch_limit() { return inspect_runtime_tier().safe_read_batch_limit; }

}  // namespace agent::runtime_tier
