/*
 * Looks up settings by name, first in a process-wide override map and then in the process
 * environment, and turns the text into numbers or switches. The typed getters go through
 * get_trimmed, so blank text counts as absent, and text that does not parse gives the fallback.
 * Readers of the map share its mutex and writers take it exclusively. ScopedOverrides builds on
 * the same map, saving what it replaces and putting it back when it ends.
 */
#include "common/settings.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

extern char** environ;

namespace oxv::settings {
namespace {

struct Overrides {
  std::shared_mutex mutex;
  // An entry holding nullopt hides the environment's value, while a missing entry lets it show.
  // The transparent comparator lets a string_view be looked up without building a string.
  std::map<std::string, std::optional<std::string>, std::less<>> values;
};

Overrides& overrides() {
  static Overrides* instance = new Overrides;  // never destroyed: read from threads that outlive main
  return *instance;
}

// The outer nullopt means no override exists; an inner nullopt means one exists and says "unset".
// The value is returned as a copy, so it stays usable after the lock is released.
std::optional<std::optional<std::string>> find_override(std::string_view name) {
  auto& o = overrides();
  std::shared_lock lock(o.mutex);
  auto it = o.values.find(name);
  if (it == o.values.end()) return std::nullopt;
  return it->second;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

template <class T>
std::optional<T> parse_integer(std::string_view text) {
  // from_chars takes no leading plus sign, so "+5" is parsed as "5".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "12ab" is rejected. A number too large for T is rejected
  // too, and the caller then uses its fallback, not its max.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> get(std::string_view name) {
  if (auto o = find_override(name)) return *o;
  // getenv needs a NUL-ended name, which a string_view does not promise.
  std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> get_trimmed(std::string_view name) {
  auto raw = get(name);
  if (!raw) return std::nullopt;
  auto t = trim(*raw);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

uint64_t get_u64(std::string_view name, uint64_t fallback, uint64_t min, uint64_t max) {
  uint64_t value = fallback;
  if (auto raw = get_trimmed(name))
    if (auto parsed = parse_integer<uint64_t>(*raw)) value = *parsed;
  return std::clamp(value, min, max);
}

int64_t get_i64(std::string_view name, int64_t fallback, int64_t min, int64_t max) {
  int64_t value = fallback;
  if (auto raw = get_trimmed(name))
    if (auto parsed = parse_integer<int64_t>(*raw)) value = *parsed;
  return std::clamp(value, min, max);
}

double get_f64(std::string_view name, double fallback, double min, double max) {
  double value = fallback;
  if (auto raw = get_trimmed(name)) {
    double parsed = 0;
    auto [end, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), parsed);
    // from_chars accepts "inf" and "nan"; a NaN would pass through the clamp unchanged.
    if (ec == std::errc() && end == raw->data() + raw->size() && std::isfinite(parsed)) value = parsed;
  }
  return std::clamp(value, min, max);
}

bool get_flag(std::string_view name, bool fallback) {
  auto raw = get_trimmed(name);
  if (!raw) return fallback;
  std::string v = *raw;
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return fallback;
}

void set_override(std::string name, std::optional<std::string> value) {
  auto& o = overrides();
  std::unique_lock lock(o.mutex);
  o.values.insert_or_assign(std::move(name), std::move(value));
}

void clear_override(std::string_view name) {
  auto& o = overrides();
  std::unique_lock lock(o.mutex);
  if (auto it = o.values.find(name); it != o.values.end()) o.values.erase(it);
}

void clear_overrides() {
  auto& o = overrides();
  std::unique_lock lock(o.mutex);
  o.values.clear();
}

std::vector<std::string> user_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // The split is at the first '=', so "A=b=c" gives A the value "b=c"; of duplicate names the
    // last one stays.
    env.insert_or_assign(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  {
    auto& o = overrides();
    std::shared_lock lock(o.mutex);
    for (const auto& [name, value] : o.values) {
      if (value) env.insert_or_assign(name, *value);
      else env.erase(name);
    }
  }
  // The account's session token authenticates this process only; no program it starts ever sees it.
  env.erase(std::string(kSessionTokenName));
  std::vector<std::string> out;
  out.reserve(env.size());
  for (auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

ScopedOverrides::~ScopedOverrides() {
  for (auto& [name, before] : saved_) {
    if (before) set_override(name, *before);
    else clear_override(name);
  }
}

void ScopedOverrides::set(const std::string& name, std::optional<std::string> value) {
  // Only the first set of a name records its earlier state. With no override before, setting "1"
  // and then "2" keeps the outer nullopt, so the destructor clears the name instead of restoring
  // "1".
  if (!saved_.contains(name)) saved_.emplace(name, find_override(name));
  set_override(name, std::move(value));
}

}  // namespace oxv::settings
