#include "profiles/catalog_source.h"

#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/http.h"
#include "common/lock.h"
#include "common/redaction.h"
#include "common/settings.h"
#include "common/text.h"
#include "common/url_redaction.h"
#include "platform/app_home.h"
#include "profiles/model_list.h"
#include "profiles/switch_core.h"

namespace model_catalog {
namespace {

// The endpoint of a setting (trimmed, not blank), else the built-in path under the gateway's origin.
std::string catalog_endpoint(std::string_view setting, std::string_view built_in_path) {
  if (auto value = oxv::settings::get(setting); value && oxv::text::is_valid_utf8(*value)) {
    const std::string_view trimmed = oxv::text::trim(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(switch_core::kDefaultGatewayOrigin) + std::string(built_in_path);
}

// Whether the endpoint of a setting is the built-in one (the setting gives nothing usable).
bool endpoint_is_built_in(std::string_view setting) {
  auto value = oxv::settings::get(setting);
  return !value || !oxv::text::is_valid_utf8(*value) || oxv::text::trim(*value).empty();
}

// What to set when a catalog read only the built-in host while the user named a gateway of their own:
// the catalog does not follow the gateway setting, which a first run against a local gateway meets.
// Empty when the user named no gateway or an endpoint of their own was read.
std::string catalog_setting_hint(bool list_only, bool built_in_only) {
  if (!built_in_only) return {};
  auto gateway = oxv::settings::get("OXVANTIS_GATEWAY_BASE_URL");
  if (!gateway || !oxv::text::is_valid_utf8(*gateway) || oxv::text::trim(*gateway).empty()) return {};
  // The gateway address is shown as the user may paste it, without any credentials it carries.
  const std::string list_url = oxv::redaction::redact_url(switch_core::gateway_base_url() + "/models");
  if (list_only) {
    return fmt::format("; the model list was read from the built-in host, not from OXVANTIS_GATEWAY_BASE_URL: set "
                       "OXVANTIS_MODEL_LIST_URL={}",
                       list_url);
  }
  return fmt::format("; the model catalog does not follow OXVANTIS_GATEWAY_BASE_URL: to take the models from your "
                     "gateway's model list, set OXVANTIS_MODEL_CATALOG_SOURCE=model_list and OXVANTIS_MODEL_LIST_URL={}",
                     list_url);
}

// A failed catalog request: its error text, and the HTTP status when an error status ended it.
struct CatalogFailure {
  CatalogFailure(std::string text, std::optional<int> status = std::nullopt)
      : text(std::move(text)), status(status) {}
  std::string text;
  std::optional<int> status;
};

// One GET of a catalog or list body, with the texts of `label` ("model catalog", "model list").
std::expected<std::string, CatalogFailure> catalog_get(std::string_view label, const std::string& url,
                                                       const std::string& token) {
  oxv::http::Request request;
  request.url = url;
  request.headers = {{"Accept", "application/json"},
                     {"Authorization", "Bearer " + std::string(oxv::text::trim(token))}};
  request.connect_timeout = std::chrono::seconds(8);
  request.total_timeout = std::chrono::seconds(15);
  // The common follower drops the Authorization header on any hop to another origin, so a redirect
  // never hands the account token to a host it was not meant for.
  oxv::http::RedirectPolicy policy;
  policy.max_requests = 6;
  auto response = oxv::http::send_following_redirects(std::move(request), kMaxCatalogBodyBytes, policy);
  if (!response) {
    const auto& error = response.error();
    if (error.kind == oxv::http::ErrorKind::too_large) return oxv::fail(fmt::format("{} response too large", label));
    const bool reading = error.after_head && (error.kind == oxv::http::ErrorKind::transport ||
                                              error.kind == oxv::http::ErrorKind::timeout ||
                                              error.kind == oxv::http::ErrorKind::cancelled);
    return oxv::fail(fmt::format("{} {} failed: {}", label, reading ? "read" : "connect", error.message));
  }
  const int status = response->head.status;
  if (status == 401) return oxv::fail("not_authenticated");
  if (status >= 400) {
    const std::string head = oxv::text::to_valid_utf8(
        std::string_view(response->body).substr(0, std::min(response->body.size(), kMaxErrorBodyBytes)));
    // A gateway may quote the request back; the token it was sent never goes into an error text.
    const oxv::redaction::SecretRedactor redactor(oxv::text::trim(token));
    return std::unexpected(CatalogFailure(
        fmt::format("{} status {}: {}", label, status, redactor.redact_text(oxv::text::trim(head))), status));
  }
  return std::move(response->body);
}

// Reads a record from a value whose objects may repeat keys, so a repeated key is refused.
template <class T>
oxv::Status catalog_decode(const oxv::Json& value, T& out) {
  return oxv::record_detail::Codec<T>::read(oxv::record_detail::Source{value, true}, out, {});
}

// Makes `id` the default: exactly the enabled model of that id is marked.
void catalog_set_default(OfficialModelCatalog& catalog, const std::string& id) {
  catalog.default_model_id = id;
  for (auto& model : catalog.models) model.is_default = model.enabled && model.id == id;
}

// The official catalog fetched, validated and with its default adjusted; an error status keeps its code.
std::expected<OfficialModelCatalog, CatalogFailure> catalog_fetch_official(const std::string& session_token);

struct RuntimeCatalog {
  oxv::RwLock<std::unordered_map<std::string, std::string>> tiers{"model catalog agent tier"};
  oxv::RwLock<std::string> version{"model catalog version", "offline-cache:none"};
  oxv::RwLock<std::optional<std::string>> default_model{"model catalog default model"};
};

RuntimeCatalog& runtime_catalog() {
  static RuntimeCatalog catalog;
  return catalog;
}

}  // namespace

oxv::Json SessionModelCatalog::to_json() const {
  oxv::Json out = catalog.to_json();
  out["source"] = source;
  out["stale"] = stale;
  out["cached_at"] = cached_at;
  return out;
}

std::string account_scope(const account_gateway::GatewayAccountSession& session) {
  return session.user_id + "|" + session.enterprise_id.value_or("personal") + "|" + session.plan;
}

std::filesystem::path cache_file_path(std::string_view scope) {
  return platform::app_home() / "model-catalog" / (oxv::crypto::sha256_hex(scope) + ".json");
}

oxv::Result<OfficialModelCatalog> fetch_official_catalog(const std::string& session_token) {
  auto catalog = catalog_fetch_official(session_token);
  if (!catalog) return oxv::fail(std::move(catalog.error().text));
  return std::move(*catalog);
}

namespace {

std::expected<OfficialModelCatalog, CatalogFailure> catalog_fetch_official(const std::string& session_token) {
  const std::string url = catalog_endpoint("OXVANTIS_MODEL_CATALOG_URL", "/api/oxvantis/model-catalog");
  OXV_TRY(const std::string body, catalog_get("model catalog", url, session_token));
  auto parsed = oxv::json::parse_keeping_repeats(body);
  if (!parsed) return oxv::fail("model catalog decode failed: " + parsed.error());
  const oxv::Json* value = &parsed->with_repeats();
  if (value->is_object()) {
    if (auto data = value->find("data"); data != value->end()) value = &*data;
  }
  OfficialModelCatalog catalog;
  if (auto decoded = catalog_decode(*value, catalog); !decoded) {
    return oxv::fail("model catalog schema invalid: " + decoded.error());
  }
  OXV_TRY_VOID(validate_catalog(catalog));

  if (is_disabled_family(catalog.default_model_id)) {
    for (const auto& model : catalog.models) {
      if (model.enabled && !is_disabled_family(model.id)) {
        const std::string id = model.id;
        catalog_set_default(catalog, id);
        break;
      }
    }
  }
  const std::string configured = configured_default_model_id();
  if (!is_disabled_family(configured)) {
    for (const auto& model : catalog.models) {
      if (model.enabled && model.id == configured) {
        catalog_set_default(catalog, configured);
        break;
      }
    }
  }
  return catalog;
}

}  // namespace

oxv::Result<OfficialModelCatalog> fetch_model_list_catalog(const std::string& session_token) {
  auto body = catalog_get("model list", catalog_endpoint("OXVANTIS_MODEL_LIST_URL", "/v1/models"), session_token);
  if (!body) return oxv::fail(std::move(body.error().text));
  auto list = oxv::decode_text<OpenAiModelList>(*body);
  if (!list) return oxv::fail("model list decode failed: " + list.error());
  return model_list_catalog(*list);
}

oxv::Result<CachedModelCatalog> read_cached_catalog(const std::filesystem::path& path, std::string_view scope) {
  auto text = oxv::fs::read_regular_file(path);
  if (!text) {
    if (text.error().kind == oxv::fs::ReadErrorKind::not_found) return oxv::fail("model_catalog_cache_missing");
    return oxv::fail("model catalog cache read failed: " + text.error().cause);
  }
  auto cached = oxv::decode_text<CachedModelCatalog>(*text);
  if (!cached) return oxv::fail("model catalog cache decode failed: " + cached.error());
  if (cached->account_scope != scope) return oxv::fail("model catalog cache account mismatch");
  OXV_TRY_VOID(validate_catalog(cached->catalog));
  return std::move(*cached);
}

oxv::Status write_cached_catalog(const std::filesystem::path& path, std::string_view scope, uint64_t cached_at,
                                 const OfficialModelCatalog& catalog) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return oxv::fail(ec.message());
  CachedModelCatalog record{std::string(scope), cached_at, catalog};
  // A cache: the rename alone keeps it whole, and one lost to a power cut costs a fetch, so it is not
  // flushed to stable storage on every run.
  return oxv::fs::write_file_atomic(path, oxv::json::pretty(oxv::encode(record)), {.sync = false});
}

oxv::Result<SessionModelCatalog> model_catalog_for_session(const account_gateway::GatewayAccountSession& session) {
  const std::string scope = account_scope(session);
  const std::filesystem::path path = cache_file_path(scope);

  std::string source_setting;
  if (auto value = oxv::settings::get("OXVANTIS_MODEL_CATALOG_SOURCE"); value && oxv::text::is_valid_utf8(*value)) {
    source_setting = oxv::text::ascii_lower(oxv::text::trim(*value));
  }
  const bool list_only =
      source_setting == "openai_list" || source_setting == "openai-model-list" || source_setting == "model_list";

  oxv::Result<OfficialModelCatalog> fetched = oxv::fail(std::string());
  std::string source;
  // Whether every endpoint asked was a built-in one, for the hint of a failure.
  bool built_in_only = true;
  if (list_only) {
    built_in_only = endpoint_is_built_in("OXVANTIS_MODEL_LIST_URL");
    fetched = fetch_model_list_catalog(session.session_token);
    source = "network-model-list";
  } else {
    built_in_only = endpoint_is_built_in("OXVANTIS_MODEL_CATALOG_URL");
    auto official = catalog_fetch_official(session.session_token);
    fetched = official ? oxv::Result<OfficialModelCatalog>(std::move(*official))
                       : oxv::fail(std::move(official.error().text));
    source = "network";
    if (!fetched) {
      // Only a missing or failing endpoint falls back; a refusal or a bad catalog does not.
      const std::optional<int> status = official.error().status;
      if (status && (*status == 404 || (*status >= 500 && *status <= 599))) {
        built_in_only = built_in_only && endpoint_is_built_in("OXVANTIS_MODEL_LIST_URL");
        auto listed = fetch_model_list_catalog(session.session_token);
        if (listed) {
          fetched = std::move(listed);
          source = "network-model-list";
        } else {
          fetched = oxv::fail(fetched.error() + "; model list fallback: " + listed.error());
        }
      }
    }
  }

  if (!fetched) {
    auto cached = read_cached_catalog(path, scope);
    if (!cached) {
      return oxv::fail("model_catalog_unavailable: " + fetched.error() + "; no cache for current account" +
                       catalog_setting_hint(list_only, built_in_only));
    }
    install_runtime_catalog(cached->catalog);
    return SessionModelCatalog{std::move(cached->catalog), "cache", true, cached->cached_at};
  }
  const uint64_t now = oxv::clock::now_ms();
  OXV_TRY_VOID(write_cached_catalog(path, scope, now, *fetched));
  install_runtime_catalog(*fetched);
  return SessionModelCatalog{std::move(*fetched), source, false, now};
}

void install_runtime_catalog(const OfficialModelCatalog& catalog) {
  auto& runtime = runtime_catalog();
  if (auto tiers = runtime.tiers.write()) {
    (*tiers)->clear();
    for (const auto& model : catalog.models) {
      if (model.enabled) (*tiers)->insert_or_assign(model.id, model.agent_tier);
    }
  }
  if (auto version = runtime.version.write()) **version = catalog.catalog_version + ":" + catalog.price_version;
  if (auto default_model = runtime.default_model.write()) **default_model = catalog.default_model_id;
}

std::optional<std::string> runtime_agent_tier(std::string_view model_id) {
  auto tiers = runtime_catalog().tiers.read();
  if (!tiers) return std::nullopt;
  auto it = (*tiers)->find(std::string(oxv::text::trim(model_id)));
  if (it == (*tiers)->end()) return std::nullopt;
  return it->second;
}

std::string runtime_catalog_version() {
  auto version = runtime_catalog().version.read();
  if (!version) return "offline-cache:none";
  return **version;
}

std::optional<std::string> runtime_default_model_id() {
  auto default_model = runtime_catalog().default_model.read();
  if (!default_model) return std::nullopt;
  return **default_model;
}

}  // namespace model_catalog
