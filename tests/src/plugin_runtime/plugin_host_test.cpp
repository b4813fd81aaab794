/*
 * Drives the plugin registry, the runtime that owns one, and the fully composed host through
 * registering, loading, draining and removing plugins, pinning exact error texts and orders. Test
 * loaders append to a shared log, so load and dispose calls can be read back in sequence. A
 * registry is filled and loaded first, then moved into a runtime together with the tool and
 * service registries its loaders write to. Snapshots taken from the runtime raise in-flight counts
 * that hold back removal until they are dropped. Tests that throw while holding a lock do so last,
 * because that lock refuses all later use.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/quota.h"
#include "agent_records/service_registry.h"
#include "module_market/package_manifest.h"
#include "module_market/store.h"
#include "plugin_runtime/compose.h"
#include "plugin_runtime/host_plugins.h"
#include "plugin_runtime/inflight.h"
#include "plugin_runtime/manifest.h"
#include "plugin_runtime/plugin_registry.h"
#include "plugin_runtime/runtime.h"
#include "plugin_runtime/spike.h"
#include "process/task_registry.h"
#include "run_records/audit.h"
#include "support/temp_home.h"

namespace plugin_runtime {
namespace {

using namespace std::chrono_literals;
using oxv::Json;

// Two distinct empty types: a service stored as Marker has to resolve as Marker and fail to
// resolve as Other, so the stored type takes part in the lookup.
struct Marker {};
struct Other {};

// A loader that records its load and dispose calls in `log` and can be told to fail either.
PluginLoader logging_loader(std::shared_ptr<std::vector<std::string>> log, bool fail_load = false,
                            bool fail_dispose = false) {
  // Capturing by value copies the shared_ptr, so the log stays alive as long as the loader or a
  // disposer made from it.
  return [=](const PluginManifest& manifest) -> oxv::Result<std::optional<PluginDisposer>> {
    // Returns before the log is touched, so a failed load leaves no entry; tests rely on this when
    // they expect a log without the failing plugin.
    if (fail_load) return oxv::fail("boom");
    log->push_back("load " + manifest.id);
    // The id is copied out because `manifest` is a reference parameter and the disposer can run
    // long after the loader has returned.
    PluginDisposer disposer = [=, id = manifest.id]() -> oxv::Status {
      // A failing dispose leaves no entry either, so a "dispose x" line in the log means that the
      // disposer succeeded.
      if (fail_dispose) return oxv::fail("stuck");
      log->push_back("dispose " + id);
      return {};
    };
    // The result type also admits a load that leaves nothing to dispose of, hence the optional
    // around the disposer.
    return std::optional<PluginDisposer>(std::move(disposer));
  };
}

// Version, permissions and contributions keep their defaults; tests chain the with_ methods on the
// result where they need more.
PluginManifest manifest(std::string id, std::vector<std::string> deps = {}) {
  return PluginManifest(std::move(id), PluginKind::builtin_native).with_dependencies(std::move(deps));
}

// Builds a contribution that passes manifest validation. The slot is derived from the kind, so the
// two cannot disagree: kMenuItem gives workspace.menu and kPage gives workspace.page.
ui_contrib::UiContribution menu_item(std::string id, std::optional<std::string> permission = std::nullopt,
                                     ui_contrib::UiContributionKind kind = ui_contrib::UiContributionKind::kMenuItem) {
  ui_contrib::UiContribution c;
  c.schema_version = std::string(ui_contrib::kUiContributionSchema);
  c.kind = kind;
  // Copied and not moved, since the next line still reads `id`.
  c.id = id;
  c.label = "Label " + id;
  c.slot = std::string(ui_contrib::kind_slot(kind));
  c.required_permission = std::move(permission);
  c.content = Json::object();
  return c;
}

// Generations come from one counter for the whole registry. The loop takes 0 to 8 and
// service.audit gets 9; the refused duplicate uses up no number, so the registration after the
// removal gets 10.
TEST(ServiceRegistry, GenerationsOwnersTypesAndCopies) {
  agent_records::ServiceRegistry registry;
  for (int i = 0; i < 9; ++i) {
    auto r = registry.register_owned("id" + std::to_string(i), "p", std::make_shared<Marker>());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->generation, static_cast<std::uint64_t>(i));
  }
  auto audit = registry.register_owned("service.audit", "host.shared-services", std::make_shared<Marker>());
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->generation, 9u);
  // The refusal names the current owner and generation, not the caller's, so the caller learns
  // what stands in the way.
  EXPECT_EQ(registry.register_owned("service.audit", "other", std::make_shared<Marker>()).error(),
            "capability service.audit is already registered by host.shared-services (generation 9); use replace_owned to override");

  EXPECT_TRUE(registry.resolve<Marker>("service.audit"));
  EXPECT_FALSE(registry.resolve<Other>("service.audit"));

  // A registration made again in the meantime is not removed by the stale one.
  ASSERT_TRUE(registry.unregister_owned(*audit));
  auto again = registry.register_owned("service.audit", "host.shared-services", std::make_shared<Marker>());
  // `audit` still carries generation 9 while the entry now has 10. Capability and owner are the
  // same for both, so the generation is what tells the stale handle from the live one.
  EXPECT_FALSE(registry.unregister_owned(*audit));
  EXPECT_TRUE(registry.resolve<Marker>("service.audit"));
  EXPECT_EQ(again->generation, 10u);

  // The exclusion goes by owner, not by capability name: id3 belongs to "p" and stays. The copy
  // also takes over the counter, so its next registration gets 11 and does not reuse a number.
  auto copy = registry.snapshot_excluding({"host.shared-services"});
  EXPECT_FALSE(copy.resolve<Marker>("service.audit"));
  EXPECT_TRUE(copy.resolve<Marker>("id3"));
  EXPECT_EQ(copy.next_generation(), 11u);
  EXPECT_EQ(copy.register_owned("x", "p", std::make_shared<Marker>())->generation, 11u);
}

// No registry at all counts as headless and gives a successful result holding a null pointer,
// whereas a registry without the service is an error. Callers must therefore check the result
// first and the pointer second.
TEST(ServiceRegistry, HeadlessRule) {
  EXPECT_EQ(*agent_records::resolve_service_or_headless<Marker>(nullptr, "service.quota"), nullptr);
  auto shared = agent_records::make_shared_service_registry();
  EXPECT_EQ(agent_records::resolve_service_or_headless<Marker>(shared, "service.quota").error(),
            "service service.quota unavailable; the desktop host must compose the kernel");
  (void)(*shared->lock())->register_owned("service.quota", "p", std::make_shared<Marker>());
  EXPECT_TRUE(*agent_records::resolve_service_or_headless<Marker>(shared, "service.quota"));
  // Leaving the scope by an exception while the guard is held poisons the lock. The service is
  // still registered, but every later lookup through this registry reports the poisoning, so this
  // step has to come last.
  try {
    auto guard = shared->lock();
    throw std::runtime_error("holder crashed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(agent_records::resolve_service_or_headless<Marker>(shared, "service.quota").error(), "service registry poisoned");
}

// Counts are kept per id and every acquire needs its own release: two acquires and one release
// leave 1.
TEST(InflightTracker, CountsGuardsAndWaits) {
  auto tracker = std::make_shared<InflightTracker>();
  tracker->acquire("a");
  tracker->acquire("a");
  tracker->release("a");
  EXPECT_EQ(tracker->in_flight("a"), 1u);
  tracker->release("a");
  // This id was not acquired before, so release must put up with an unknown id and leave the count
  // of "a" at 0.
  tracker->release("never");
  EXPECT_EQ(tracker->in_flight("a"), 0u);
  EXPECT_TRUE(tracker->wait_until_empty("a", 0ms));
  {
    // Repeated ids are counted, not merged: {"b", "b"} adds 2, and the end of the scope takes both
    // away again.
    auto guard = InflightGuard::acquire(tracker, {"b", "b"});
    EXPECT_EQ(tracker->in_flight("b"), 2u);
    // A timeout of zero turns the wait into a plain check, which fails at once while work is
    // counted and succeeds at once when there is none.
    EXPECT_EQ(tracker->wait_until_empty("b", 0ms).error(), "plugin b still has in-flight work");
  }
  EXPECT_EQ(tracker->in_flight("b"), 0u);
}

TEST(PluginManifest, JsonFormAndValidation) {
  // The unknown field "extra" is accepted but not kept: it is missing from the keys written below,
  // while the list fields absent from this text are written out.
  auto read = PluginManifest::from_json_text(R"({"schema_version":"plugin-manifest-v2","id":"x","kind":"mcp_process","version":"1","extra":1})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->kind, PluginKind::mcp_process);
  std::vector<std::string> keys;
  // Held in a named local because items() refers to the object it walks; a temporary could be
  // destroyed before the loop body runs.
  const Json written = read->to_json();
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  // A vector comparison pins the order of the keys as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "id", "kind", "version", "dependencies", "provides",
                                             "permissions", "dependencies_v1", "ui_contributions"}));
  EXPECT_EQ(*PluginManifest::from_json_text(oxv::json::compact(read->to_json())), *read);
  // Three separate refusals: the kind is missing, the kind is not a known name, and the key "id"
  // occurs twice, which must not end in one value silently winning.
  for (const char* bad : {R"({"schema_version":"plugin-manifest-v2","id":"x","version":"1"})",
                          R"({"schema_version":"plugin-manifest-v2","id":"x","kind":"native","version":"1"})",
                          R"({"schema_version":"plugin-manifest-v2","id":"x","id":"y","kind":"mcp_process","version":"1"})"}) {
    EXPECT_FALSE(PluginManifest::from_json_text(bad)) << bad;
  }
  // A second call replaces the list and does not add to it, so callers have to pass the full set
  // each time.
  auto twice = PluginManifest("x", PluginKind::builtin_native).with_permissions({"a"}).with_permissions({"b"});
  EXPECT_EQ(twice.permissions, std::vector<std::string>{"b"});

  // An empty `error` means that the manifest must be valid. The offending id is quoted in the
  // message with quotes and line breaks escaped, while the two UTF-8 bytes of the accented letter
  // pass through unchanged.
  struct Case {
    PluginManifest manifest;
    std::string error;
  } cases[] = {
      {manifest("builtin.ui-registry"), ""},
      {manifest(""), "invalid_manifest: plugin id \"\" is invalid"},
      {manifest("a b"), "invalid_manifest: plugin id \"a b\" is invalid"},
      {manifest("a/b"), "invalid_manifest: plugin id \"a/b\" is invalid"},
      {manifest("caf\xC3\xA9"), "invalid_manifest: plugin id \"caf\xC3\xA9\" is invalid"},
      {manifest("q\"\n"), "invalid_manifest: plugin id \"q\\\"\\n\" is invalid"},
  };
  for (const auto& c : cases) {
    auto valid = validate_plugin_manifest(c.manifest);
    EXPECT_EQ(valid ? "" : valid.error().text(), c.error) << c.manifest.id;
  }
  // The id is valid here, so the schema version alone causes the refusal.
  auto old = manifest("x");
  old.schema_version = "plugin-manifest-v1";
  EXPECT_EQ(validate_plugin_manifest(old).error().text(),
            "invalid_manifest: plugin x has schema_version \"plugin-manifest-v1\", expected plugin-manifest-v2");
  // A fault among the contributions comes back wrapped in a message that names the plugin; the ids
  // have to be unique within one manifest.
  auto bad_ui = manifest("x").with_ui_contributions({menu_item("m"), menu_item("m")});
  EXPECT_EQ(validate_plugin_manifest(bad_ui).error().text(),
            "invalid_manifest: plugin x has invalid UI contributions: duplicate ui contribution id m within one plugin");
}

// Each block uses its own registry, but all share one log, so a block that compares the log needs
// it empty at its start.
TEST(PluginRegistry, LoadOrdersAndErrors) {
  auto log = std::make_shared<std::vector<std::string>>();
  {
    PluginRegistry registry;
    ASSERT_TRUE(registry.register_plugin(manifest("a"), logging_loader(log)));
    ASSERT_TRUE(registry.register_plugin(manifest("b"), logging_loader(log)));
    // The refused registration leaves the first one in place: load_all below still loads "a" once.
    EXPECT_EQ(registry.register_plugin(manifest("a"), logging_loader(log)).error().text(),
              "invalid_manifest: plugin a is already registered");
    ASSERT_TRUE(registry.load_all());
    // Plugins without dependencies on each other load here in the reverse of their registration
    // order.
    EXPECT_EQ(*log, (std::vector<std::string>{"load b", "load a"}));
  }
  {
    PluginRegistry registry;
    (void)registry.register_plugin(manifest("x", {"y"}), logging_loader(log));
    (void)registry.register_plugin(manifest("y", {"x"}), logging_loader(log));
    (void)registry.register_plugin(manifest("z"), logging_loader(log));
    // x needs y and y needs x, so no order exists. z is not part of the cycle and is left out of
    // the message, yet it is not loaded either: the order is settled before any loader runs.
    auto cycle = registry.load_all();
    EXPECT_EQ(cycle.error().text(), "dependency_cycle: dependency cycle involving [x, y]");
    EXPECT_TRUE(registry.active_ids().empty());
    EXPECT_EQ(registry.load_with_dependencies("x").error().kind, LoadErrorKind::dependency_cycle);
    (void)registry.register_plugin(manifest("w", {"missing"}), logging_loader(log));
    // The x and y cycle is still registered, but it does not matter here, because loading by id
    // looks at what w itself needs.
    EXPECT_EQ(registry.load_with_dependencies("w").error().text(),
              "missing_dependency: plugin w depends on unregistered plugin missing");
    EXPECT_EQ(registry.load_with_dependencies("nope").error().text(), "invalid_manifest: plugin nope is not registered");
  }
  {
    // The third loader fails: the second and the first are unloaded again, the first one's disposer fails.
    log->clear();
    // Registered with the dependents first, so the order c1, c2, c3 has to come from the
    // dependencies and not from the calls.
    PluginRegistry registry;
    (void)registry.register_plugin(manifest("c3", {"c2"}), logging_loader(log, true));
    (void)registry.register_plugin(manifest("c2", {"c1"}), logging_loader(log));
    (void)registry.register_plugin(manifest("c1"), logging_loader(log, false, true));
    // c1 and c2 load, then c3 fails. Rollback runs backwards: c2 is disposed, then c1's disposer
    // fails, and that second error is appended to the first so that neither is lost.
    auto failed = registry.load_all();
    EXPECT_EQ(failed.error().text(),
              "loader_failed: plugin c3 failed to load: boom; rollback failed: disposer_failed: plugin c1 failed to "
              "dispose: stuck");
    EXPECT_EQ(*log, (std::vector<std::string>{"load c1", "load c2", "dispose c2"}));
    // A plugin whose disposer failed stays active, since its resources may still be in place.
    EXPECT_EQ(registry.active_ids(), std::vector<std::string>{"c1"});
  }
  {
    // An explicit but empty set of grants refuses any permission that a manifest asks for, and
    // load_all is where the refusal shows. The default-built registry below takes the same
    // manifest, so passing no grants differs from passing none granted.
    PluginRegistry registry(PermissionGrants{});
    (void)registry.register_plugin(manifest("p").with_permissions({"network_access"}), logging_loader(log));
    EXPECT_EQ(registry.load_all().error().text(),
              "invalid_manifest: plugin p requires ungranted permission network_access");
    PluginRegistry open;
    (void)open.register_plugin(manifest("p").with_permissions({"network_access"}), logging_loader(log));
    EXPECT_TRUE(open.load_all());
  }
}

// The dependency of a on b sets the order of teardown: a has to go before b.
TEST(PluginRegistry, UnloadAndDrainStates) {
  auto log = std::make_shared<std::vector<std::string>>();
  PluginRegistry registry;
  (void)registry.register_plugin(manifest("a", {"b"}), logging_loader(log));
  (void)registry.register_plugin(manifest("b"), logging_loader(log));
  ASSERT_TRUE(registry.load_with_dependencies("b"));
  log->clear();
  ASSERT_TRUE(registry.load_with_dependencies("a"));
  // b is already active, so loading a with its dependencies runs a's loader alone.
  EXPECT_EQ(*log, std::vector<std::string>{"load a"});
  ASSERT_TRUE(registry.begin_drain("a"));
  // Draining twice is allowed and changes nothing: the id is listed once.
  ASSERT_TRUE(registry.begin_drain("a"));
  EXPECT_EQ(registry.draining_ids(), std::vector<std::string>{"a"});
  // A draining dependent still counts as a dependent, so b cannot go while a is merely on its way
  // out.
  EXPECT_EQ(registry.unload("b").error().text(),
            "invalid_manifest: plugin b has dependents [a]; unload/drain them first");
  EXPECT_EQ(registry.abort_drain("b").error().text(), "invalid_manifest: plugin b is not draining");
  EXPECT_EQ(registry.begin_drain("zz").error().text(), "invalid_manifest: plugin zz is not active");
  // Unloading an unknown id succeeds, as the plugin is gone either way, whereas starting a drain
  // on one is an error.
  EXPECT_TRUE(registry.unload("zz"));
  // A draining plugin can be unloaded directly, without aborting the drain first.
  EXPECT_TRUE(registry.unload("a"));
  EXPECT_TRUE(registry.unload("b"));
  EXPECT_TRUE(registry.active_ids().empty());
}

// A runtime over fresh registries with the UI registry plugin active.
struct RuntimeFixture {
  SharedToolRegistry tools = make_shared_tool_registry();
  agent_records::SharedServiceRegistry services = agent_records::make_shared_service_registry();
  std::unique_ptr<PluginRuntime> runtime;

  // The UI plugin is loaded against `services`, and the runtime must receive that same registry or
  // it would not find the service. EXPECT_TRUE is used because gtest's ASSERT macros return from
  // the function and cannot be used in a constructor.
  RuntimeFixture() {
    PluginRegistry registry(PermissionGrants{});
    auto ui = host_plugins::ui_registry_plugin(services);
    (void)registry.register_plugin(std::move(ui.manifest), std::move(ui.loader));
    EXPECT_TRUE(registry.load_all());
    // The registry is moved in after loading, so the runtime takes it over with its plugin already
    // active; from here on it is reached through runtime->registry().
    runtime = std::make_unique<PluginRuntime>(std::move(registry), tools, services);
  }
};

TEST(PluginRuntime, FailedOperationsLeaveThePluginAsItWas) {
  RuntimeFixture f;
  auto log = std::make_shared<std::vector<std::string>>();
  auto& rt = *f.runtime;
  // The fixture's registry starts with empty grants, so install itself must grant what the
  // manifest asks for; otherwise "perm" would be refused.
  ASSERT_TRUE(rt.install(manifest("m").with_permissions({"perm"}).with_ui_contributions({menu_item("x")}), logging_loader(log)));
  EXPECT_TRUE(rt.registry().plugin_has_permission("m", "perm"));
  EXPECT_EQ(rt.install(manifest("m"), logging_loader(log)), oxv::Status(oxv::fail("invalid_manifest: plugin m is already registered")));
  // Undoing the refused install must not take away the grant held by the plugin already installed
  // under that id.
  EXPECT_TRUE(rt.registry().plugin_has_permission("m", "perm"));

  // The loader fails after the manifest has been declared and its permission granted, so both have
  // to be undone, and "y" must not show among the contributions.
  auto failed = rt.install(manifest("n").with_permissions({"perm"}).with_ui_contributions({menu_item("y")}), logging_loader(log, true));
  EXPECT_EQ(failed.error(), "loader_failed: plugin n failed to load: boom");
  EXPECT_FALSE(rt.registry().declarations().contains("n"));
  EXPECT_FALSE(rt.registry().plugin_has_permission("n", "perm"));
  EXPECT_EQ(rt.list_ui_contributions()->size(), 1u);

  // An update whose new loader fails brings the old plugin back.
  log->clear();
  // The old plugin is disposed first, then the new loader fails without logging. The "load m"
  // entry therefore comes from the old loader being run again. The new manifest asks for no
  // permission, so the check for "perm" proves that the old grants came back too.
  auto update = rt.update(manifest("m").with_ui_contributions({menu_item("x")}), logging_loader(log, true));
  EXPECT_EQ(update.error(), "loader_failed: plugin m failed to load: boom");
  EXPECT_EQ(rt.registry().state("m"), PluginState::Active);
  EXPECT_EQ(*log, (std::vector<std::string>{"dispose m", "load m"}));
  EXPECT_TRUE(rt.registry().plugin_has_permission("m", "perm"));
  EXPECT_EQ(rt.list_ui_contributions()->size(), 1u);

  // A batch whose second registration fails leaves the first one undeclared.
  std::vector<std::pair<PluginManifest, PluginLoader>> batch;
  batch.emplace_back(manifest("b1"), logging_loader(log));
  batch.emplace_back(manifest("m"), logging_loader(log));
  // b1 registers without trouble and m is the duplicate; the batch stands or falls as a whole, so
  // b1 must be withdrawn although nothing was wrong with it.
  EXPECT_EQ(rt.install_batch(std::move(batch)).error(), "invalid_manifest: plugin m is already registered");
  EXPECT_FALSE(rt.registry().declarations().contains("b1"));

  ASSERT_TRUE(rt.remove("m"));
  EXPECT_FALSE(rt.registry().declarations().contains("m"));
  EXPECT_TRUE(rt.list_ui_contributions()->empty());
  // Removing an unknown id succeeds, in line with unload on the registry.
  EXPECT_TRUE(rt.remove("never-known"));
  // A stage that succeeded leaves the text as it was; one that failed is appended after a
  // semicolon, which keeps the first error in front.
  EXPECT_EQ(append_stage_failure("p", "abort drain", oxv::Status()), "p");
  EXPECT_EQ(append_stage_failure("p", "abort drain", oxv::fail("e")), "p; abort drain failed: e");
}

// Views are sorted by plugin id, then slot, then contribution id, whatever the order of install or
// declaration. alpha comes first though installed second, and zeta's "a" comes before its "b".
TEST(PluginRuntime, UiContributionsAreFilteredAndSorted) {
  RuntimeFixture f;
  auto log = std::make_shared<std::vector<std::string>>();
  auto& rt = *f.runtime;
  using ui_contrib::UiContributionKind;
  ASSERT_TRUE(rt.install(manifest("zeta").with_ui_contributions({menu_item("b"), menu_item("a")}), logging_loader(log)));
  // "hidden" requires a permission that alpha was not granted and drops out without an error;
  // "shown" requires one that install granted. Three of the four remain.
  ASSERT_TRUE(rt.install(manifest("alpha").with_permissions({"seen"}).with_ui_contributions(
                             {menu_item("m"), menu_item("p", std::nullopt, UiContributionKind::kPage),
                              menu_item("hidden", "not_granted"), menu_item("shown", "seen")}),
                         logging_loader(log)));
  auto views = rt.list_ui_contributions();
  ASSERT_TRUE(views);
  std::vector<std::string> order;
  for (const auto& v : *views) order.push_back(v.plugin_id + "/" + v.slot + "/" + v.id);
  EXPECT_EQ(order, (std::vector<std::string>{"alpha/workspace.menu/m", "alpha/workspace.menu/shown",
                                             "alpha/workspace.page/p", "zeta/workspace.menu/a", "zeta/workspace.menu/b"}));
  EXPECT_EQ(oxv::json::compact(views->front().to_json()),
            R"({"plugin_id":"alpha","kind":"menu_item","id":"m","label":"Label m","slot":"workspace.menu","content":{}})");
  ASSERT_TRUE(rt.registry().begin_drain("zeta"));
  // The two contributions of the draining zeta disappear, which takes the list from 5 to 3.
  EXPECT_EQ(rt.list_ui_contributions()->size(), 3u);
  ASSERT_TRUE(rt.registry().begin_drain("builtin.ui-registry"));
  // When the plugin behind the list is itself draining, the caller gets an error and not an empty
  // list, so it can tell "wait" from "nothing there".
  EXPECT_EQ(rt.list_ui_contributions().error(), "service ui.registry is draining; wait for the upgrade to finish");
}

TEST(PluginRuntime, SnapshotsLeaveOutDrainingPluginsAndPinTheActive) {
  RuntimeFixture f;
  auto& rt = *f.runtime;
  ASSERT_TRUE(rt.install(manifest("files"), tool_group_loader(f.tools, spike::filesystem_tools)));
  ASSERT_TRUE(rt.install(manifest("q"), service_loader<Marker>(f.services, "q.svc", [] { return std::make_shared<Marker>(); })));
  ASSERT_TRUE(rt.registry().begin_drain("files"));
  {
    // The snapshot counts one piece of in-flight work for each active plugin it includes. files is
    // draining, so its tools are left out and its count stays 0; pinning it would hold up the very
    // drain that is under way.
    auto snapshot = rt.run_snapshot_pinned();
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->tools->snapshot().tools.empty());
    EXPECT_EQ(rt.tracker()->in_flight("q"), 1u);
    EXPECT_EQ(rt.tracker()->in_flight("files"), 0u);
    EXPECT_TRUE((*snapshot->services->lock())->resolve<Marker>("q.svc"));
  }
  // Leaving the scope destroyed the snapshot, which gave back its pins without an explicit
  // release.
  EXPECT_EQ(rt.tracker()->in_flight("q"), 0u);
  ASSERT_TRUE(rt.registry().abort_drain("files"));
  // Aborting the drain brings the tools back. The list was empty without files, so all 17 come
  // from that plugin.
  EXPECT_EQ(rt.run_snapshot_pinned()->tools->snapshot().tools.size(), 17u);

  // Pins the owner of the service, not the service name: the count goes up on plugin q.
  auto pinned = rt.resolve_service_pinned<Marker>("q.svc");
  ASSERT_TRUE(pinned);
  EXPECT_EQ(rt.tracker()->in_flight("q"), 1u);
  // The service exists under another type, and a type mismatch reads the same as a missing
  // service.
  EXPECT_EQ(rt.resolve_service_pinned<Other>("q.svc").error(), "service q.svc unavailable");

  // Poisons the tool registry's lock by throwing with the write guard held; taking a snapshot then
  // has to report it and not hand out tools that may be half written.
  try {
    auto guard = f.tools->write();
    throw std::runtime_error("writer crashed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(rt.run_snapshot_pinned().error(), "tool registry poisoned");
}

TEST(PluginRuntime, PinningThroughTheSharedRuntimeTakesItsLock) {
  SharedToolRegistry tools = make_shared_tool_registry();
  agent_records::SharedServiceRegistry services = agent_records::make_shared_service_registry();
  PluginRegistry registry(PermissionGrants{});
  auto ui = host_plugins::ui_registry_plugin(services);
  (void)registry.register_plugin(std::move(ui.manifest), std::move(ui.loader));
  ASSERT_TRUE(registry.load_all());
  // The first argument goes to the mutex and the others match the PluginRuntime constructor used
  // in the fixture, so the runtime is built inside the mutex.
  auto runtime = std::make_shared<oxv::Mutex<PluginRuntime>>("plugin runtime", std::move(registry), tools, services);
  {
    // The test holds no guard here, because pin_run_snapshot takes the runtime's lock itself. The
    // check two lines down locks again while `pinned` is alive, so the pin must outlast the lock
    // and not keep it.
    auto pinned = pin_run_snapshot(runtime);
    ASSERT_TRUE(pinned) << pinned.error();
    EXPECT_EQ((*runtime->lock())->tracker()->in_flight("builtin.ui-registry"), 1u);
  }
  EXPECT_EQ((*runtime->lock())->tracker()->in_flight("builtin.ui-registry"), 0u);
  try {
    auto guard = runtime->lock();
    throw std::runtime_error("holder crashed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(pin_run_snapshot(runtime).error(), kPluginRuntimePoisoned);
}

TEST(HostComposition, ComposesTheBuiltInPlugins) {
  // Declared first so that it is destroyed last, after the host and its module store.
  oxv::testing::TempHome home;
  auto host = compose_host(nullptr, std::make_shared<module_market::ModuleStore>(module_market::ModuleStore::default_store()));
  ASSERT_TRUE(host) << host.error().text();
  // This guard is held to the end of the test, so every call on the runtime goes through it;
  // locking the runtime again on this thread would conflict with it.
  auto runtime = host->runtime->lock();
  ASSERT_TRUE(runtime);
  // Dependencies come before their dependents: host.shared-services stands ahead of
  // builtin.report, builtin.filesystem and agent.loop, the three that the refused removal below
  // names.
  EXPECT_EQ((*runtime)->registry().active_ids(),
            (std::vector<std::string>{"prompt.assembler", "mcp.runtime", "market.store", "llm.provider",
                                      "host.shared-services", "builtin.ui-registry", "builtin.report",
                                      "builtin.quality", "builtin.presentation", "builtin.filesystem",
                                      "builtin.document", "builtin.deck-renderer", "approval", "agent.loop"}));
  std::vector<std::string> names;
  for (const auto& tool : (*host->tools->read())->snapshot().tools) names.push_back(tool->name());
  // Ends the test on a wrong count, since begin() + 35 further down would run past the end of a
  // shorter list.
  ASSERT_EQ(names.size(), 59u);
  EXPECT_EQ(std::count(names.begin(), names.end(), "report_create"), 1);
  const auto first_document = std::find(names.begin(), names.end(), "document_inspect");
  ASSERT_LE(first_document + 6, names.end());
  EXPECT_EQ(std::vector<std::string>(first_document, first_document + 6),
            (std::vector<std::string>{"document_inspect", "word_extract", "doc_to_outline", "spreadsheet_inspect",
                                      "spreadsheet_extract", "image_inspect_local"}));
  // The order of the tools is pinned, not just their presence, so adding or moving one among the
  // first 35 means updating this list.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 35),
            (std::vector<std::string>{"artifact_register", "plan", "ask_user_question", "skill", "format_plan_propose",
                                      "asset_library_list", "asset_library_select", "bash", "process_start", "process_poll",
                                      "process_input", "process_cancel", "process_result", "web_search",
                                      "web_fetch", "web_render", "web_research", "image_inspect", "inspect_deck", "pptd_check", "pptd_read", "pptd_save", "pptd_images", "pptd_convert", "pptd_export", "template_probe", "ppt_preflight", "office_job", "quillmark_read", "quillmark_write",
                                      "agent_delegate",
                                      "agent_subrun_status", "agent_subrun_result",
                                      "agent_subrun_cancel", "agent_subrun_list"}));
  {
    // The scope lets go of the services lock before the removals below, which change the same
    // registry.
    auto services = host->services->lock();
    EXPECT_EQ((*services)->owner_of("service.audit"), "host.shared-services");
    EXPECT_EQ((*services)->owner_of("service.process_tasks"), "host.shared-services");
    // Compares pointers: the host must offer the process-wide task registry itself, not a second
    // instance that would not see the same tasks.
    EXPECT_EQ((*services)->resolve<process_task::ProcessTaskRegistry>("service.process_tasks"), process_task::shared_registry());
    EXPECT_EQ((*services)->owner_of("ui.registry"), "builtin.ui-registry");
    EXPECT_TRUE((*services)->resolve<run_records::audit::AuditStore>("service.audit"));
    EXPECT_TRUE((*services)->resolve<agent::quota::QuotaStore>("service.quota"));
    EXPECT_TRUE((*services)->resolve<host_plugins::AgentLoop>("agent.loop"));
  }
  // The refusal happens before anything is torn down, so the plugin is still active afterwards.
  EXPECT_EQ((*runtime)->remove("host.shared-services").error(),
            "invalid_manifest: plugin host.shared-services has dependents [builtin.report, builtin.filesystem, "
            "agent.loop]; unload/drain them first");
  EXPECT_EQ((*runtime)->registry().state("host.shared-services"), PluginState::Active);
  EXPECT_TRUE((*runtime)->list_ui_contributions()->empty());

  // A snapshot held on another thread keeps a plugin from being removed until it is dropped.
  std::atomic<bool> taken = false;
  std::atomic<bool> drop = false;
  auto snapshot = (*runtime)->run_snapshot_pinned();
  ASSERT_TRUE(snapshot);
  // The snapshot is moved into the thread, leaving the pins with the thread alone. `mutable` is
  // needed so that the body can move it out again and destroy it before the thread ends.
  std::thread holder([&, held = std::move(*snapshot)]() mutable {
    taken = true;
    while (!drop) std::this_thread::sleep_for(1ms);
    RunSnapshot released = std::move(held);
  });
  // Builtin.quality is pinned by the held snapshot, so the wait runs out after 30 ms. The plugin
  // has to be active again afterwards and not left draining.
  EXPECT_EQ((*runtime)->remove_with_timeout("builtin.quality", 30ms).error(),
            "plugin builtin.quality still has in-flight work");
  EXPECT_EQ((*runtime)->registry().state("builtin.quality"), PluginState::Active);
  drop = true;
  // Once joined, the snapshot is surely gone. This thread still holds the runtime guard meanwhile,
  // so dropping a snapshot must not need that lock, or the join would hang.
  holder.join();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE((*runtime)->remove_with_timeout("builtin.quality", 5000ms));
  // With nothing in flight the removal must return early: the 5000 ms are an upper limit, not a
  // delay.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  EXPECT_FALSE((*host->services->lock())->resolve<spike::QualityEvaluator>("quality.evaluator"));
}

TEST(HostComposition, DuplicatePluginEndsComposition) {
  oxv::testing::TempHome home;
  // The callback adds plugins to the built-in ones and receives the registries that their loaders
  // will write to. Its quality plugin has the id of a built-in one, and the clash has to fail the
  // whole composition, not just drop the extra plugin.
  auto host = compose_host(nullptr, nullptr, [](const SharedToolRegistry&, const agent_records::SharedServiceRegistry& services) {
    std::vector<BuiltinPlugin> extra;
    extra.push_back(spike::quality_plugin(services));
    return extra;
  });
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().text(), "invalid_manifest: plugin builtin.quality is already registered");
}

// A connector becomes an mcp_process plugin that depends on mcp.runtime first and then on the
// capability it extends; its skills become `provides`.
TEST(HostPlugins, MarketManifestConversion) {
  module_market::AgentPackageManifest connector;
  connector.module_id = "com.example.conn";
  connector.version = "2.1.0";
  connector.package_type = module_market::MarketPackageType::kConnector;
  connector.capability = agent_records::capability::CapabilitySpecDeclaration{};
  connector.capability->extends = "com.example.base";
  connector.capability->skills = {"s1"};
  // Package dependencies carry version ranges and flags, so they go to dependencies_v1 unchanged
  // and "dep" does not appear among the plugin ids in `dependencies`.
  connector.dependencies = {{"dep", "^1", true, false}};
  auto converted = host_plugins::v1_to_v2_plugin_manifest(connector);
  EXPECT_EQ(converted.kind, PluginKind::mcp_process);
  EXPECT_EQ(converted.dependencies, (std::vector<std::string>{"mcp.runtime", "com.example.base"}));
  EXPECT_EQ(converted.provides, std::vector<std::string>{"s1"});
  EXPECT_EQ(converted.version, "2.1.0");
  EXPECT_EQ(converted.dependencies_v1, (std::vector<PluginDependencyV1>{{"dep", "^1", true, false}}));

  // With no package type set and no capability, the result is a builtin_native plugin without
  // dependencies, not even on mcp.runtime.
  module_market::AgentPackageManifest agent;
  agent.module_id = "com.example.agent";
  agent.version = "1.0.0";
  auto plain = host_plugins::v1_to_v2_plugin_manifest(agent);
  EXPECT_EQ(plain.kind, PluginKind::builtin_native);
  EXPECT_TRUE(plain.dependencies.empty());
  EXPECT_TRUE(plain.provides.empty());
}

}  // namespace
}  // namespace plugin_runtime
