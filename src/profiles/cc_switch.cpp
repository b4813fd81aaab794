#include "profiles/cc_switch.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/fs.h"
#include "common/settings.h"
#include "profiles/profile_files.h"

namespace switch_core {

namespace {

constexpr const char* kProviderName = "沃凡缇";
constexpr const char* kProviderNotes = "Managed by OXVANTIS. Do not edit API keys here.";
constexpr const char* kWebsiteUrl = "https://www.oxvantis.com";

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS providers ("
    "id TEXT NOT NULL, app_type TEXT NOT NULL, name TEXT NOT NULL, settings_config TEXT NOT NULL, "
    "website_url TEXT, category TEXT, created_at INTEGER, sort_index INTEGER, notes TEXT, icon TEXT, "
    "icon_color TEXT, meta TEXT NOT NULL DEFAULT '{}', is_current BOOLEAN NOT NULL DEFAULT 0, "
    "in_failover_queue BOOLEAN NOT NULL DEFAULT 0, PRIMARY KEY (id, app_type));"
    "CREATE TABLE IF NOT EXISTS provider_endpoints ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, provider_id TEXT NOT NULL, app_type TEXT NOT NULL, "
    "url TEXT NOT NULL, added_at INTEGER);"
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT);"
    "PRAGMA user_version = 10;";

constexpr const char* kInsertProvider =
    "INSERT OR REPLACE INTO providers (id, app_type, name, settings_config, website_url, category, created_at, "
    "sort_index, notes, icon, icon_color, meta, is_current, in_failover_queue) "
    "VALUES (?1, 'codex', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 0)";
constexpr const char* kSetCurrent =
    "UPDATE providers SET is_current = CASE WHEN id = ?1 THEN 1 ELSE 0 END WHERE app_type = 'codex'";
constexpr const char* kInsertSetting = "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)";

// The path of the user's own cc-switch home below `home`, in the comparison form of Codex homes.
std::optional<std::string> cc_personal_form(const char* variable) {
  auto home = oxv::settings::get(variable);
  if (!home || home->empty()) return std::nullopt;
  return path_to_forward_slashes(oxv::fs::normalize_lexical(std::filesystem::path(*home) / ".cc-switch"));
}

// Whether `chosen` names the user's own ".cc-switch" folder, written any way (trailing separators,
// "." segments, another ASCII case, through a link).
bool cc_is_personal_home(const std::filesystem::path& chosen) {
  const std::string lexical = path_to_forward_slashes(oxv::fs::normalize_lexical(chosen));
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(chosen, ec);
  const std::string canonical = ec ? lexical : path_to_forward_slashes(resolved);
  for (const char* variable : {"HOME", "USERPROFILE"}) {
    auto personal = cc_personal_form(variable);
    if (!personal) continue;
    if (lexical == *personal || canonical == *personal) return true;
    auto home = oxv::settings::get(variable);
    const std::filesystem::path own = std::filesystem::weakly_canonical(std::filesystem::path(*home) / ".cc-switch", ec);
    if (!ec && canonical == path_to_forward_slashes(own)) return true;
  }
  return false;
}

oxv::Json cc_empty_section() { return oxv::Json{{"providers", oxv::Json::object()}, {"current", ""}}; }

oxv::Json cc_visible_apps(bool snake) {
  oxv::Json out = oxv::Json::object();
  out["claude"] = false;
  out[snake ? "claude_desktop" : "claudeDesktop"] = false;
  out["codex"] = true;
  out["gemini"] = false;
  out["opencode"] = false;
  out["openclaw"] = false;
  out["hermes"] = false;
  return out;
}

std::string cc_text_or(const oxv::Json& object, const char* key, const char* fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// One open database, closed when the object goes.
class CcDatabase {
 public:
  ~CcDatabase() {
    if (db_) sqlite3_close(db_);
  }
  sqlite3* db_ = nullptr;

  std::string message() const { return db_ ? sqlite3_errmsg(db_) : "out of memory"; }

  // Prepares `sql`, binds the parameters in order (texts, or integers) and steps it to its end.
  template <class... Params>
  oxv::Status run(const char* sql, const Params&... params) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) return oxv::fail(message());
    int index = 0;
    int rc = SQLITE_OK;
    (
        [&] {
          ++index;
          if (rc != SQLITE_OK) return;
          if constexpr (std::is_integral_v<Params>) {
            rc = sqlite3_bind_int64(statement, index, static_cast<sqlite3_int64>(params));
          } else {
            const std::string_view text(params);
            rc = sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
          }
        }(),
        ...);
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
      rc = sqlite3_step(statement);
      if (rc == SQLITE_DONE) break;
    }
    oxv::Status status = rc == SQLITE_DONE ? oxv::Status() : oxv::Status(oxv::fail(message()));
    sqlite3_finalize(statement);
    return status;
  }
};

// The database file must exist with mode 0600 before SQLite opens it: it stores the session token,
// and SQLite gives its journal files the mode of the database. It must also be a regular file: SQLite
// opens its files blocking, and its reads would wait forever on a FIFO put there.
oxv::Status cc_prepare_database_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return oxv::fail(std::strerror(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return oxv::fail(std::strerror(error));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return oxv::fail(std::string(oxv::fs::kNotRegularFile));
  }
  const int changed = ::fchmod(fd, 0600);
  const int error = errno;
  ::close(fd);
  if (changed != 0) return oxv::fail(std::strerror(error));
  return {};
}

}  // namespace

std::filesystem::path managed_cc_switch_home() {
  if (auto chosen = oxv::settings::get("OXVANTIS_CCSWITCH_HOME")) {
    std::filesystem::path path(*chosen);
    if (!cc_is_personal_home(path)) return path;
  }
  if (auto local = oxv::settings::get("LOCALAPPDATA")) return std::filesystem::path(*local) / "OXVANTIS" / ".cc-switch";
  if (auto profile = oxv::settings::get("USERPROFILE")) {
    return std::filesystem::path(*profile) / "AppData" / "Local" / "OXVANTIS" / ".cc-switch";
  }
  auto home = oxv::settings::get("HOME");
  return std::filesystem::path(home ? *home : std::string(".")) / ".oxvantis" / ".cc-switch";
}

oxv::Json cc_switch_settings(const std::filesystem::path& codex_home) {
  const std::string dir = profile_files::path_text(codex_home);
  oxv::Json out = oxv::Json::object();
  out["language"] = "zh";
  out["codexConfigDir"] = dir;
  out["codex_config_dir"] = dir;
  out["currentProviderCodex"] = kManagedProviderId;
  out["current_provider_codex"] = kManagedProviderId;
  out["visibleApps"] = cc_visible_apps(false);
  out["visible_apps"] = cc_visible_apps(true);
  out["managedBy"] = kManagedProviderId;
  return out;
}

oxv::Json cc_switch_config(const SwitchProfile& profile, std::string_view base_url, std::string_view session_token) {
  oxv::Json auth = oxv::Json::object();
  auth["OPENAI_API_KEY"] = std::string(session_token);
  auth["OXVANTIS_PROVIDER"] = kManagedProviderId;
  auth["OXVANTIS_PLAN"] = profile.plan;
  oxv::Json provider = oxv::Json::object();
  provider["id"] = kManagedProviderId;
  provider["name"] = kProviderName;
  provider["settingsConfig"] = oxv::Json{{"auth", std::move(auth)}, {"config", managed_codex_config(profile, base_url)}};
  provider["category"] = "custom";
  provider["notes"] = kProviderNotes;
  provider["icon"] = "openai";
  provider["iconColor"] = "#1677ff";
  provider["inFailoverQueue"] = false;
  provider["meta"] = oxv::Json{{"apiFormat", "openai_responses"}, {"commonConfigEnabled", false}};
  oxv::Json providers = oxv::Json::object();
  providers[kManagedProviderId] = std::move(provider);

  oxv::Json out = oxv::Json::object();
  out["version"] = 2;
  out["claude"] = cc_empty_section();
  out["claude-desktop"] = cc_empty_section();
  out["codex"] = oxv::Json{{"providers", std::move(providers)}, {"current", kManagedProviderId}};
  out["gemini"] = cc_empty_section();
  out["opencode"] = cc_empty_section();
  out["openclaw"] = cc_empty_section();
  out["hermes"] = cc_empty_section();
  out["mcp"] = oxv::Json{{"servers", oxv::Json::object()}};
  out["prompts"] = oxv::Json::object();
  out["skills"] = oxv::Json::object();
  out["common_config_snippets"] = oxv::Json::object();
  return out;
}

oxv::Result<CcSwitchPaths> register_cc_switch_provider(const SwitchProfile& profile,
                                                       const std::filesystem::path& codex_home,
                                                       std::string_view base_url, std::string_view session_token) {
  CcSwitchPaths paths;
  paths.home = managed_cc_switch_home();
  paths.settings = paths.home / "settings.json";
  paths.config = paths.home / "config.json";
  paths.database = paths.home / "cc-switch.db";
  const oxv::Json settings = cc_switch_settings(codex_home);
  const oxv::Json config = cc_switch_config(profile, base_url, session_token);

  std::error_code ec;
  std::filesystem::create_directories(paths.home, ec);
  if (ec) return oxv::fail(ec.message());

  const std::string db_text = profile_files::path_text(paths.database);
  if (auto prepared = cc_prepare_database_file(paths.database); !prepared) {
    return oxv::fail(fmt::format("failed to open cc-switch database {}: {}", db_text, prepared.error()));
  }
  {
    CcDatabase db;
    const int opened = sqlite3_open_v2(paths.database.c_str(), &db.db_,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                       nullptr);
    if (opened != SQLITE_OK) return oxv::fail(fmt::format("failed to open cc-switch database {}: {}", db_text, db.message()));
    sqlite3_extended_result_codes(db.db_, 1);
    sqlite3_busy_timeout(db.db_, 5000);
    if (sqlite3_exec(db.db_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return oxv::fail("failed to create cc-switch schema: " + db.message());
    }

    const oxv::Json* provider = oxv::json::pointer(config, "/codex/providers/oxvantis");
    if (provider == nullptr || !provider->is_object()) return oxv::fail("cc-switch config missing oxvantis provider");
    auto settings_config = provider->find("settingsConfig");
    if (settings_config == provider->end()) return oxv::fail("cc-switch provider missing settingsConfig");
    auto meta = provider->find("meta");
    const std::string meta_text = meta == provider->end() ? "{}" : oxv::json::compact(*meta);
    const uint64_t now_ms = oxv::clock::now_ms();
    if (auto row = db.run(kInsertProvider, kManagedProviderId, cc_text_or(*provider, "name", kProviderName),
                          oxv::json::compact(*settings_config), kWebsiteUrl,
                          cc_text_or(*provider, "category", "custom"), static_cast<int64_t>(now_ms), int64_t{0},
                          cc_text_or(*provider, "notes", kProviderNotes), cc_text_or(*provider, "icon", "openai"),
                          cc_text_or(*provider, "iconColor", "#1677ff"), meta_text, int64_t{1});
        !row) {
      return oxv::fail("failed to write cc-switch provider: " + row.error());
    }
    if (auto current = db.run(kSetCurrent, kManagedProviderId); !current) {
      return oxv::fail("failed to set cc-switch current provider: " + current.error());
    }
    if (auto set = db.run(kInsertSetting, "managed_by", kManagedProviderId); !set) {
      return oxv::fail("failed to write cc-switch managed marker: " + set.error());
    }
    if (auto set = db.run(kInsertSetting, "oxvantis_provider_available", "1"); !set) {
      return oxv::fail("failed to write cc-switch availability marker: " + set.error());
    }
    if (auto set = db.run(kInsertSetting, "current_provider_codex", kManagedProviderId); !set) {
      return oxv::fail("failed to write cc-switch current setting: " + set.error());
    }
    const oxv::Json* dir = oxv::json::pointer(settings, "/codexConfigDir");
    if (dir == nullptr || !dir->is_string()) dir = oxv::json::pointer(settings, "/codex_config_dir");
    if (dir != nullptr && dir->is_string()) {
      const std::string& dir_text = dir->get_ref<const std::string&>();
      if (auto set = db.run(kInsertSetting, "codex_config_dir", dir_text); !set) {
        return oxv::fail("failed to write cc-switch codex dir setting: " + set.error());
      }
      if (auto set = db.run(kInsertSetting, "oxvantis_codex_config_dir", dir_text); !set) {
        return oxv::fail("failed to write cc-switch oxvantis codex dir setting: " + set.error());
      }
    }
  }
  OXV_TRY_VOID(write_private_json(paths.settings, settings));
  OXV_TRY_VOID(write_private_json(paths.config, config));
  return paths;
}

}  // namespace switch_core
