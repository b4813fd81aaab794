// The enterprise portal end to end: the product's start-up in a test program whose account service is
// scripted in the process (the product has none), driven through the headless shell: identities, portal
// windows with their data folders, refocus, refusals, closes by command and by the shell, the sign-on
// secrets kept out of every reply, line and file, and the pending focus request of the tray's "open".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/json.h"
#include "support/headless.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fsys = std::filesystem;
using oxv::Json;
using oxv::testing::HeadlessApp;

// The closing search looks for these exact strings in everything the program printed or stored.
// Ids 12 and 13 get different tokens, so each is searched for by itself.
constexpr const char* kPortalToken = "sso_SECRET_0123456789abcdef";
constexpr const char* kPortalOtherToken = "other_SECRET_zyxwvut98765";

// Comparing the returned vector with a literal list checks the order of the keys as well as the
// set, so an added, dropped or moved field fails the test.
std::vector<std::string> portal_keys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The pointer refers into `windows` and is good only while that value lives unchanged. A call on a
// temporary may therefore be compared with null or read within the same statement, but its result
// must not be kept.
const Json* portal_window(const Json& windows, std::string_view label) {
  for (const auto& window : windows)
    if (window["label"] == label) return &window;
  return nullptr;
}

// The account service's answers, rewritten by the test between calls.
struct PortalScript {
  // Each test sets this before write(), and the same path is handed to the program as its script
  // argument.
  fsys::path path;
  // The "sso" part is keyed by the id written as a string. Id 14 has no entry there and is a plain
  // member, while 16 gets its entry in the first test. Id 15 has an empty token and 17 a URL that
  // is not http, so both pass the role check and fail afterwards.
  Json script = {
      {"identities",
       Json::array({
           {{"enterprise_id", 12}, {"enterprise_code", "acme"}, {"enterprise_display_name", "Acme Corp"},
            {"role", "admin"}, {"brand_logo_url", "https://cdn.example.test/acme.png"}, {"brand_color", "#112233"}},
           {{"enterprise_id", 13}, {"enterprise_code", "../../evil/.."}, {"enterprise_display_name", "Evil"},
            {"role", "Owner"}},
           {{"enterprise_id", 14}, {"enterprise_code", "beta"}, {"enterprise_display_name", "Beta"}, {"role", "member"}},
           {{"enterprise_id", 15}, {"enterprise_code", "empty"}, {"enterprise_display_name", "Empty"}, {"role", "admin"}},
           {{"enterprise_id", 16}, {"enterprise_code", "huge"}, {"enterprise_display_name", "Huge"}, {"role", "admin"}},
           {{"enterprise_id", 17}, {"enterprise_code", "script"}, {"enterprise_display_name", "Script"}, {"role", "admin"}},
       })},
      {"sso",
       {{"12", {{"sso_token", kPortalToken},
                {"sso_url", std::string("https://portal.example.test/sso?ticket=") + kPortalToken + "&next=%2Fadmin"},
                {"expires_at_unix_ms", 1900000000000}}},
        {"13", {{"sso_token", kPortalOtherToken},
                {"sso_url", std::string("https://portal.example.test/sso/") + kPortalOtherToken},
                {"expires_at_unix_ms", 1900000000001}}},
        {"15", {{"sso_token", ""}, {"sso_url", "https://portal.example.test/sso"}, {"expires_at_unix_ms", 1}}},
        {"17", {{"sso_token", "script-token-123"}, {"sso_url", "javascript:alert(1)"}, {"expires_at_unix_ms", 1}}}}}};

  // A change to `script` stays in memory until this is called.
  void write() const { oxv::testing::write_file(path, oxv::json::compact(script)); }
};

// The options keep a pointer to `home`, so callers declare the home before the app, which makes it
// outlive the app.
HeadlessApp portal_app(const oxv::testing::TempHome& home, const PortalScript& script) {
  oxv::testing::HeadlessAppOptions options;
  options.program = OXV_BINARY_DIR "/tests/enterprise_portal_app";
  options.args = {"--headless", "--portal-script", script.path.string()};
  options.env = {"OXVANTIS_SESSION_TOKEN=portal-session-token"};
  options.home = &home;
  return HeadlessApp(options);
}

// Every file under `root` but the script and its call log, searched for `secret`.
std::vector<std::string> portal_files_holding(const fsys::path& root, const std::string& secret) {
  std::vector<std::string> found;
  for (const auto& entry : fsys::recursive_directory_iterator(root, fsys::directory_options::skip_permission_denied)) {
    // The script holds the tokens in plain text by design, so without this skip every search would
    // report it.
    if (!entry.is_regular_file() || entry.path().filename().string().starts_with("portal-script")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(secret) != std::string::npos) found.push_back(entry.path().string());
  }
  return found;
}

// One program run goes through all the steps, so the window counts build on each other: "main" and
// 12 make two, 13 and 16 are added, then 13 and 12 are closed and 16 is left.
TEST(EnterprisePortalEndToEnd, OpenRefocusRefuseCloseAndKeepSecrets) {
  oxv::testing::TempHome home;
  PortalScript script;
  script.path = home.root() / "portal-script.json";
  // A huge token: only its first characters show, and nothing else of it anywhere.
  const std::string huge_token = "huge_" + std::string(std::size_t{1} << 20, 'h') + "_end";
  // The entry must be added before write(), or the open of 16 further down would have no answer to
  // use.
  script.script["sso"]["16"] = {{"sso_token", huge_token},
                                {"sso_url", "https://portal.example.test/sso?code=" + huge_token},
                                {"expires_at_unix_ms", 2}};
  script.write();
  HeadlessApp app = portal_app(home, script);

  const Json identities = app.ok("list_enterprise_identities");
  ASSERT_EQ(identities.size(), 6u) << identities.dump();
  EXPECT_EQ(portal_keys(identities[0]),
            (std::vector<std::string>{"enterprise_id", "enterprise_code", "enterprise_display_name", "role",
                                      "brand_logo_url", "brand_color", "window_open"}));
  EXPECT_EQ(identities[0]["brand_color"], "#112233");
  // Index 2 is id 14, whose script entry has no logo. The field is still present in the reply, as
  // null.
  EXPECT_TRUE(identities[2]["brand_logo_url"].is_null());
  for (const auto& identity : identities) EXPECT_EQ(identity["window_open"], false);

  // Open: the window, its private data folder, the reply without the token.
  const Json opened = app.ok("open_enterprise_portal", {{"enterpriseId", 12}});
  EXPECT_EQ(portal_keys(opened), (std::vector<std::string>{"enterprise_id", "enterprise_code", "window_label",
                                                           "sso_token_prefix", "sso_url_redacted",
                                                           "expires_at_unix_ms"}));
  EXPECT_EQ(opened["enterprise_id"], 12);
  EXPECT_EQ(opened["enterprise_code"], "acme");
  EXPECT_EQ(opened["window_label"], "enterprise-portal-12");
  // The prefix is the first six characters of the token, as it is for the huge one below
  // ("huge_h").
  EXPECT_EQ(opened["sso_token_prefix"], "sso_SE");
  // Only the ticket's value is replaced. The `next` parameter after it stays, still
  // percent-encoded.
  EXPECT_EQ(opened["sso_url_redacted"], "https://portal.example.test/sso?ticket=REDACTED&next=%2Fadmin");
  EXPECT_EQ(opened["expires_at_unix_ms"], 1900000000000);
  const fsys::path data_dir = home.app_home() / "enterprise-portal" / "12";
  // The `struct` keyword is needed because the function stat() hides the type of the same name.
  struct stat info {};
  ASSERT_EQ(::stat(data_dir.c_str(), &info), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: access for the owner
  // and nobody else. The parent folder is held to the same mode below.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(data_dir.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  Json windows = app.shell("windows");
  const Json* window = portal_window(windows, "enterprise-portal-12");
  // This has to be an ASSERT, since the pointer is dereferenced in the lines that follow.
  ASSERT_NE(window, nullptr) << windows.dump();
  EXPECT_EQ((*window)["title"], "Acme Corp");
  EXPECT_EQ((*window)["url"], "https://portal.example.test/sso?ticket=REDACTED&next=%2Fadmin");
  EXPECT_EQ((*window)["data_dir"], data_dir.string());
  EXPECT_EQ((*window)["focused"], true);
  EXPECT_EQ(app.ok("list_enterprise_identities")[0]["window_open"], true);
  const Json listed = app.ok("list_enterprise_portal_windows");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(portal_keys(listed[0]),
            (std::vector<std::string>{"enterprise_id", "enterprise_code", "window_label", "opened_at_unix_ms"}));
  EXPECT_EQ(listed[0]["window_label"], "enterprise-portal-12");

  // A second open refocuses the same window.
  app.inject("window", {{"label", "main"}, {"event", "focused"}});
  // "main" was given the focus just before, so the portal window's focus checked below has to come
  // from this second open.
  EXPECT_EQ(app.ok("open_enterprise_portal", {{"enterpriseId", 12}})["window_label"], "enterprise-portal-12");
  // The assignment replaces the array that `window` points into, so `window` must not be used from
  // here on.
  windows = app.shell("windows");
  EXPECT_EQ(windows.size(), 2u) << windows.dump();
  EXPECT_EQ((*portal_window(windows, "enterprise-portal-12"))["focused"], true);
  EXPECT_EQ((*portal_window(windows, "main"))["focused"], false);
  // The whole list is compared, opening time included, so a window closed and opened anew with a
  // later time would not pass.
  EXPECT_EQ(app.ok("list_enterprise_portal_windows"), listed);

  // Refusals open nothing.
  EXPECT_EQ(app.err("open_enterprise_portal", {{"enterpriseId", 14}}), "not_an_enterprise_admin");
  // Id 99 is in no identity, and it gets the same answer as 14, which exists with the role
  // "member".
  EXPECT_EQ(app.err("open_enterprise_portal", {{"enterpriseId", 99}}), "not_an_enterprise_admin");
  EXPECT_EQ(app.err("open_enterprise_portal", {{"enterpriseId", 15}}), "enterprise_sso_invalid: empty token");
  EXPECT_EQ(app.err("open_enterprise_portal", {{"enterpriseId", 17}}),
            "enterprise_sso_invalid: url is not an http(s) address");
  const std::string bad_id = "invalid args `enterpriseId` for command `open_enterprise_portal`: ";
  // A negative number, a fraction, a string, 2^64 (one more than an unsigned 64-bit integer holds)
  // and null. The large number is parsed from text because no standard integer literal can express
  // it.
  for (const Json& id : {Json(-1), Json(12.5), Json("12"), Json::parse("18446744073709551616"), Json(nullptr)}) {
    EXPECT_TRUE(app.err("open_enterprise_portal", {{"enterpriseId", id}}).starts_with(bad_id)) << id.dump();
  }
  // Still "main" and the window of 12, so none of the refused calls left a window behind.
  EXPECT_EQ(app.shell("windows").size(), 2u);

  // A code with path parts is only data: label and folder use the number.
  const Json evil = app.ok("open_enterprise_portal", {{"enterpriseId", 13}});
  EXPECT_EQ(evil["window_label"], "enterprise-portal-13");
  EXPECT_EQ(evil["enterprise_code"], "../../evil/..");
  // Here the token is a part of the path instead of a query value, and it is replaced there too.
  // The role of 13 is spelled "Owner" with a capital, and the open is accepted.
  EXPECT_EQ(evil["sso_url_redacted"], "https://portal.example.test/sso/REDACTED");
  EXPECT_TRUE(fsys::is_directory(home.app_home() / "enterprise-portal" / "13"));
  EXPECT_FALSE(fsys::exists(home.root() / "evil"));
  EXPECT_FALSE(fsys::exists(home.app_home() / "evil"));
  const Json huge = app.ok("open_enterprise_portal", {{"enterpriseId", 16}});
  EXPECT_EQ(huge["sso_token_prefix"], "huge_h");
  EXPECT_EQ(huge["sso_url_redacted"], "https://portal.example.test/sso?code=REDACTED");

  // Closed by the shell: forgotten. Closed by command: gone from the shell and forgotten.
  app.inject("window", {{"label", "enterprise-portal-13"}, {"event", "close_requested"}});
  // Of 12, 13 and 16, the windows of 12 and 16 remain.
  EXPECT_EQ(app.ok("list_enterprise_portal_windows").size(), 2u);
  EXPECT_EQ(portal_window(app.shell("windows"), "enterprise-portal-13"), nullptr);
  EXPECT_TRUE(app.ok("close_enterprise_portal", {{"enterpriseCode", "acme"}}).is_null());
  EXPECT_EQ(portal_window(app.shell("windows"), "enterprise-portal-12"), nullptr);
  EXPECT_EQ(app.err("close_enterprise_portal", {{"enterpriseCode", "acme"}}), "window_not_found");
  // The shell closed 13 earlier, so closing it by its code finds nothing, just like the second
  // close of "acme".
  EXPECT_EQ(app.err("close_enterprise_portal", {{"enterpriseCode", "../../evil/.."}}), "window_not_found");
  const Json left = app.ok("list_enterprise_portal_windows");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["enterprise_code"], "huge");
  // The flag was true after the open, so it follows the window and is not fixed at the first
  // listing.
  EXPECT_EQ(app.ok("list_enterprise_identities")[0]["window_open"], false);

  // Closing "main" still only hides it.
  app.inject("window", {{"label", "main"}, {"event", "close_requested"}});
  windows = app.shell("windows");
  const Json* main = portal_window(windows, "main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ((*main)["visible"], false);
  EXPECT_EQ(app.ok("list_enterprise_portal_windows").size(), 1u);

  // Quitting comes before the search, so that output and files from the shutdown are covered as
  // well.
  EXPECT_EQ(app.quit().code, 0);
  const std::string output = [&] {
    std::string all;
    for (const auto& line : app.lines()) all += line.dump() + "\n";
    return all;
  }();
  // For the huge token the first 64 characters are searched, "huge_" and 59 times "h". This also
  // finds a copy that was cut short, while the permitted six-character prefix does not match.
  for (const std::string& secret : {std::string(kPortalToken), std::string(kPortalOtherToken), huge_token.substr(0, 64)}) {
    EXPECT_EQ(output.find(secret), std::string::npos) << "standard output holds a token";
    EXPECT_EQ(app.stderr_text().find(secret), std::string::npos) << "standard error holds a token";
    // Comparing with an empty list makes a failure print the paths of the files, and the message
    // shows at most 16 characters of the secret.
    EXPECT_EQ(portal_files_holding(home.root(), secret), std::vector<std::string>{}) << secret.substr(0, 16);
  }
}

// The list of events grows over the whole run and is not reset between steps. The expected sizes
// are therefore totals: 0, 1, 1, 2 and 5, and the later checks index into the same list.
TEST(EnterprisePortalEndToEnd, PendingFocusTaskIsDeliveredOnce) {
  oxv::testing::TempHome home;
  PortalScript script;
  script.path = home.root() / "portal-script.json";
  script.write();
  HeadlessApp app = portal_app(home, script);

  // Nothing pending: showing the window emits nothing.
  app.inject("tray", {{"kind", "menu"}, {"id", "open"}});
  // The reply is not used. The call is a round trip between the injected click and the look at the
  // events, and the other steps below do the same.
  app.ok("list_enterprise_portal_windows");
  EXPECT_TRUE(app.events("bot://focus_task").empty());

  EXPECT_TRUE(app.ok("fixture_set_pending_focus_task", {{"taskId", "task-42"}}).is_null());
  // This hides "main", so that its being visible at the end of the step shows that "open" brought
  // it back.
  app.inject("window", {{"label", "main"}, {"event", "close_requested"}});
  app.inject("tray", {{"kind", "menu"}, {"id", "open"}});
  app.inject("tray", {{"kind", "menu"}, {"id", "open"}});
  app.ok("list_enterprise_portal_windows");
  auto focus = app.events("bot://focus_task");
  // Two clicks on "open" give one event, because the first one takes the task out of the slot.
  ASSERT_EQ(focus.size(), 1u);
  EXPECT_EQ(focus[0]["target"], "all");
  EXPECT_EQ(portal_keys(focus[0]["payload"]), (std::vector<std::string>{"task_id", "context_id"}));
  EXPECT_EQ(focus[0]["payload"]["task_id"], "task-42");
  EXPECT_TRUE(focus[0]["payload"]["context_id"].is_string());
  EXPECT_EQ((*portal_window(app.shell("windows"), "main"))["visible"], true);

  // Focus gained by "main" takes the slot too; by another window it does not.
  app.ok("fixture_set_pending_focus_task", {{"taskId", "task-43"}});
  app.inject("window", {{"label", "elsewhere"}, {"event", "focused"}});
  app.ok("list_enterprise_portal_windows");
  EXPECT_EQ(app.events("bot://focus_task").size(), 1u);
  app.inject("window", {{"label", "main"}, {"event", "focused"}});
  // The second focus finds the slot already empty, so the total grows by one and not by two.
  app.inject("window", {{"label", "main"}, {"event", "focused"}});
  app.ok("list_enterprise_portal_windows");
  focus = app.events("bot://focus_task");
  ASSERT_EQ(focus.size(), 2u);
  EXPECT_EQ(focus[1]["payload"]["task_id"], "task-43");

  // The bot's notification task is the fallback of showing the window only, and it is read, not taken;
  // the slot goes first.
  app.ok("fixture_set_notify_task", {{"taskId", "bot-7"}});
  app.inject("window", {{"label", "main"}, {"event", "focused"}});
  app.inject("tray", {{"kind", "left_click"}});
  app.inject("tray", {{"kind", "menu"}, {"id", "open"}});
  app.ok("fixture_set_pending_focus_task", {{"taskId", "task-44"}});
  app.inject("tray", {{"kind", "menu"}, {"id", "open"}});
  app.ok("list_enterprise_portal_windows");
  focus = app.events("bot://focus_task");
  // Two events from before, none for the focus, one each for the left click and the menu with
  // "bot-7", and one for "task-44". The repeated "bot-7" shows that the notification task stays in
  // place after use.
  ASSERT_EQ(focus.size(), 5u);
  EXPECT_EQ(focus[2]["payload"]["task_id"], "bot-7");
  EXPECT_EQ(focus[3]["payload"]["task_id"], "bot-7");
  EXPECT_EQ(focus[4]["payload"]["task_id"], "task-44");
  EXPECT_EQ(app.quit().code, 0);
}

}  // namespace
