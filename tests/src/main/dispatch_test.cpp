#include "main/dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "main/commands.h"
#include "plugin_runtime/plugin_services.h"
#include "support/recording_app.h"

namespace {

using main_app::CommandCall;
using main_app::CommandKind;
using oxv::Json;

// Sends one call through the dispatcher and waits for its one reply.
oxv::Result<Json> dispatch_call(const main_app::Dispatcher& dispatcher, const std::string& name, Json args) {
  oxv::testing::RecordingApp app;
  std::promise<oxv::Result<Json>> reply;
  auto future = reply.get_future();
  auto replies = std::make_shared<std::atomic<int>>(0);
  dispatcher.invoke(app, platform::Invocation(name, std::move(args), "main",
                                              [&reply, replies](oxv::Result<Json> r) {
                                                if (replies->fetch_add(1) == 0) reply.set_value(std::move(r));
                                              }));
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return oxv::fail("<no reply>");
  auto result = future.get();
  EXPECT_EQ(replies->load(), 1) << name;
  return result;
}

main_app::Dispatcher dispatch_test_table() {
  std::vector<main_app::Command> table;
  table.push_back({"send_sms_code", CommandKind::kSync, [](const CommandCall& c) -> oxv::Result<Json> {
                     OXV_TRY(auto phone, main_app::arg<std::string>(c, "phone"));
                     OXV_TRY(auto purpose, main_app::arg<std::string>(c, "purpose"));
                     return Json(phone + "/" + purpose);
                   }});
  table.push_back({"optional_things", CommandKind::kSync, [](const CommandCall& c) -> oxv::Result<Json> {
                     OXV_TRY(auto limit, main_app::arg<std::optional<uint32_t>>(c, "limit"));
                     OXV_TRY(auto tags, main_app::arg<std::vector<std::string>>(c, "tags"));
                     OXV_TRY(auto extra, main_app::arg<std::optional<Json>>(c, "extra"));
                     return Json{{"limit", limit ? Json(*limit) : Json()}, {"tags", tags.size()}, {"extra", extra.has_value()}};
                   }});
  table.push_back({"nothing", CommandKind::kSync, [](const CommandCall&) -> oxv::Result<Json> { return Json(); }});
  table.push_back({"fails", CommandKind::kSync, [](const CommandCall&) -> oxv::Result<Json> { return oxv::fail("office_target_open_locked"); }});
  table.push_back({"slow_async", CommandKind::kAsync, [](const CommandCall& c) -> oxv::Result<Json> {
                     OXV_TRY(auto ms, main_app::arg<uint64_t>(c, "ms"));
                     return main_app::run_blocking([ms]() -> oxv::Result<Json> {
                       std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                       return Json(ms);
                     });
                   }});
  table.push_back({"broken_job", CommandKind::kAsync, [](const CommandCall&) -> oxv::Result<Json> {
                     return main_app::run_blocking([]() -> oxv::Result<Json> { throw std::runtime_error("job fell over"); });
                   }});
  table.push_back({"throws_async", CommandKind::kAsync,
                   [](const CommandCall&) -> oxv::Result<Json> { throw std::runtime_error("body fell over"); }});
  return main_app::Dispatcher(std::move(table));
}

TEST(Commands, FixedTableHas228DistinctNamesAnd39Async) {
  const auto& names = main_app::command_names();
  std::set<std::string_view> distinct;
  size_t async = 0;
  for (const auto& c : names) {
    distinct.insert(c.name);
    async += c.kind == CommandKind::kAsync;
  }
  EXPECT_EQ(distinct.size(), 228u);
  // mcp_user_save is async: it may wait for a connect holding the lock; market_pack_install downloads.
  EXPECT_EQ(async, 39u);
  EXPECT_EQ(names.front().name, "local_exec_settings");
  EXPECT_EQ(names.back().name, "runtime_tier_status");
  EXPECT_EQ(names[129].name, "agent_run");
  EXPECT_EQ(names[129].kind, CommandKind::kAsync);
}

TEST(Dispatch, RepliesAndDecodingErrors) {
  auto dispatcher = dispatch_test_table();
  struct Case {
    const char* name;
    const char* args;
    oxv::Result<Json> want;
  } cases[] = {
      {"send_sms_code", R"({"phone":"138","purpose":"login"})", Json("138/login")},
      {"send_sms_code", R"({})",
       oxv::fail("invalid args `phone` for command `send_sms_code`: command send_sms_code missing required key phone")},
      {"send_sms_code", R"({"purpose":"x","phone":5})",
       oxv::fail("invalid args `phone` for command `send_sms_code`: invalid type: integer `5`, expected a string")},
      {"send_sms_code", R"({"phone":"1"})",
       oxv::fail("invalid args `purpose` for command `send_sms_code`: command send_sms_code missing required key purpose")},
      {"optional_things", R"({"limit":null,"tags":[],"extra":null})", Json{{"limit", nullptr}, {"tags", 0}, {"extra", false}}},
      {"optional_things", R"({"tags":["a","b"],"extra":{}})", Json{{"limit", nullptr}, {"tags", 2}, {"extra", true}}},
      {"optional_things", R"({"limit":4294967296,"tags":[]})",
       oxv::fail("invalid args `limit` for command `optional_things`: invalid value: integer `4294967296`, expected u32")},
      {"optional_things", R"({"limit":5.0,"tags":[]})",
       oxv::fail("invalid args `limit` for command `optional_things`: invalid type: floating point `5.0`, expected u32")},
      {"optional_things", R"({"tags":[1]})",
       oxv::fail("invalid args `tags` for command `optional_things`: invalid type: integer `1`, expected a string")},
      {"nothing", "{}", Json()},
      {"fails", "{}", oxv::fail("office_target_open_locked")},
      {"Nothing", "{}", oxv::fail("command Nothing not found")},
      {"nothing ", "{}", oxv::fail("command nothing  not found")},
      {"agent_run", "{}", oxv::fail("command agent_run not found")},
      {"slow_async", R"({"ms":5})", Json(5)},
      {"slow_async", "{}",
       oxv::fail("invalid args `ms` for command `slow_async`: command slow_async missing required key ms")},
      {"broken_job", "{}", oxv::fail("blocking_task_join_failed: job fell over")},
      {"throws_async", "{}", oxv::fail("command throws_async was dropped without a reply")},
  };
  for (const auto& c : cases) {
    auto got = dispatch_call(dispatcher, c.name, *oxv::json::parse(c.args));
    EXPECT_EQ(got, c.want) << c.name << " " << c.args << " -> " << (got ? got->dump() : got.error());
  }
}

TEST(Dispatch, AsyncCommandsDoNotHoldTheCaller) {
  auto dispatcher = dispatch_test_table();
  oxv::testing::RecordingApp app;
  std::promise<oxv::Result<Json>> slow, fast;
  dispatcher.invoke(app, platform::Invocation("slow_async", Json{{"ms", 300}}, "main",
                                              [&](oxv::Result<Json> r) { slow.set_value(std::move(r)); }));
  dispatcher.invoke(app, platform::Invocation("nothing", Json::object(), "main",
                                              [&](oxv::Result<Json> r) { fast.set_value(std::move(r)); }));
  auto fast_future = fast.get_future();
  auto slow_future = slow.get_future();
  ASSERT_EQ(fast_future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(fast_future.get(), Json());
  ASSERT_EQ(slow_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(slow_future.get(), Json(300));
}

TEST(Dispatch, ProductTableAnswersOnlyBuiltCommands) {
  auto dispatcher = main_app::Dispatcher::from_bodies(
      {{"office_projects", [](const CommandCall&) -> oxv::Result<Json> { return Json::array(); }},
       {"not_a_command", [](const CommandCall&) -> oxv::Result<Json> { return Json(); }}});
  EXPECT_EQ(dispatcher.size(), 1u);
  EXPECT_EQ(dispatch_call(dispatcher, "office_projects", Json::object()), Json::array());
  EXPECT_EQ(dispatch_call(dispatcher, "not_a_command", Json::object()), oxv::fail("command not_a_command not found"));
}

// A plugin host with one plugin and its services, for the resolution texts.
class DispatchTestHost : public plugin_runtime::ServiceHost, public plugin_runtime::ServiceHost::Locked {
 public:
  oxv::Status with_locked(const std::function<oxv::Status(plugin_runtime::ServiceHost::Locked&)>& body) override {
    if (runtime_poisoned) return oxv::fail("plugin runtime poisoned");
    if (registry_poisoned) return oxv::fail("service registry poisoned");
    return body(*this);
  }
  std::shared_ptr<void> resolve(std::string_view id) override {
    return services.contains(std::string(id)) ? services[std::string(id)] : nullptr;
  }
  std::optional<std::string> owner_of(std::string_view id) override {
    if (auto it = owners.find(std::string(id)); it != owners.end()) return it->second;
    return std::nullopt;
  }
  std::optional<PluginState> state(std::string_view plugin) override {
    if (auto it = states.find(std::string(plugin)); it != states.end()) return it->second;
    return std::nullopt;
  }
  oxv::Result<std::shared_ptr<void>> acquire_inflight(std::string_view plugin) override {
    if (inflight_error) return oxv::fail(*inflight_error);
    return std::make_shared<std::string>(plugin);
  }

  bool runtime_poisoned = false, registry_poisoned = false;
  std::optional<std::string> inflight_error;
  std::map<std::string, std::shared_ptr<void>> services;
  std::map<std::string, std::string> owners;
  std::map<std::string, PluginState> states;
};

TEST(PluginServices, ResolutionTextsInOrder) {
  using State = plugin_runtime::ServiceHost::PluginState;
  auto resolve = [](auto change) {
    DispatchTestHost host;
    host.services["service.artifacts"] = std::make_shared<int>(7);
    host.owners["service.artifacts"] = "builtin.report";
    host.states["builtin.report"] = State::kActive;
    change(host);
    auto r = plugin_runtime::resolve_plugin_service_as<int>(host, "service.artifacts");
    return r ? std::to_string(*r->service) : r.error();
  };
  EXPECT_EQ(resolve([](DispatchTestHost&) {}), "7");
  EXPECT_EQ(resolve([](DispatchTestHost& h) { h.runtime_poisoned = true; }), "plugin runtime poisoned");
  EXPECT_EQ(resolve([](DispatchTestHost& h) { h.registry_poisoned = true; }), "service registry poisoned");
  EXPECT_EQ(resolve([](DispatchTestHost& h) { h.services.clear(); }), "service service.artifacts unavailable");
  EXPECT_EQ(resolve([](DispatchTestHost& h) { h.owners.clear(); }), "service service.artifacts has no owning plugin");
  EXPECT_EQ(resolve([](DispatchTestHost& h) { h.states["builtin.report"] = State::kDraining; }),
            "service service.artifacts is draining; wait for the upgrade to finish");
  EXPECT_EQ(resolve([](DispatchTestHost& h) { h.states["builtin.report"] = State::kOther; }),
            "service service.artifacts is unavailable");
  EXPECT_EQ(resolve([](DispatchTestHost& h) { h.states.clear(); }), "service service.artifacts is unavailable");
  EXPECT_EQ(resolve([](DispatchTestHost& h) { h.inflight_error = "plugin builtin.report is stopping"; }),
            "plugin builtin.report is stopping");
}

}  // namespace
