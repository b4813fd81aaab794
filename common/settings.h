// Every environment value the system reads (OXVANTIS_*, OXV_IMAGE_*, HOME, XDG_*, TMPDIR, PATH...) goes
// through this provider, so tests can set values for the process without touching its environment.
// Overrides win over the environment; an override of "unset" hides an environment value.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oxv::settings {

// The raw value of a setting: an override when one is set, else the process environment.
std::optional<std::string> get(std::string_view name);

// The value when it is set and not empty after trimming white space at both ends.
std::optional<std::string> get_trimmed(std::string_view name);

// Numeric settings: trimmed, parsed as a decimal number, the default when absent or unparsable,
// then clamped to [min, max]. The default itself is clamped too.
uint64_t get_u64(std::string_view name, uint64_t fallback, uint64_t min, uint64_t max);
int64_t get_i64(std::string_view name, int64_t fallback, int64_t min, int64_t max);
double get_f64(std::string_view name, double fallback, double min, double max);

// A switch: "1", "true", "yes", "on" are true, "0", "false", "no", "off" false (ASCII case ignored);
// anything else, or absent, is the fallback.
bool get_flag(std::string_view name, bool fallback);

// Process-wide overrides. std::nullopt as a value means "unset" (hides the environment).
void set_override(std::string name, std::optional<std::string> value);
void clear_override(std::string_view name);
void clear_overrides();

// The setting that carries the account's session token; it is never passed on to a child process.
inline constexpr std::string_view kSessionTokenName = "OXVANTIS_SESSION_TOKEN";

// The user's environment as this process has it: the process environment with the overrides applied,
// without kSessionTokenName, as NAME=VALUE texts. For the commands a run starts on the user's behalf;
// the programs this program starts for itself get common/child_environment.h instead.
std::vector<std::string> user_environment();

// Sets overrides for the life of the object and restores the previous ones when it ends.
class ScopedOverrides {
 public:
  ScopedOverrides() = default;
  ~ScopedOverrides();
  ScopedOverrides(const ScopedOverrides&) = delete;
  ScopedOverrides& operator=(const ScopedOverrides&) = delete;

  void set(const std::string& name, std::optional<std::string> value);

 private:
  // name -> override before the first set (outer nullopt: there was none).
  std::map<std::string, std::optional<std::optional<std::string>>> saved_;
};

}  // namespace oxv::settings
