// The render worker script run for real (Node.js, playwright-core, Debian's Chromium): its address rules
// (IPv4-mapped and NAT64 addresses judged by the IPv4 address they carry), private addresses refused
// unless their host is named in OXVANTIS_WEB_ALLOW_HOSTS, every redirect hop and scripted navigation of
// the main frame kept on --allowed-origin, the page's host reached only at the address the program
// checked, and the worker's proxy serving only requests that carry its own credential.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "agent/tools/web/web_tools.h"
#include "common/beneath.h"
#include "common/json.h"
#include "common/process.h"
#include "common/settings.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"
#include "web_research/browser_render.h"

namespace {

namespace fs = std::filesystem;

const std::string kRwWorker = OXV_SOURCE_DIR "/web-render/web_render_worker.mjs";

std::string rw_missing() {
  if (!oxv::process::find_in_path("chromium")) return "chromium is missing: apt-get install chromium (scripts/setup.sh --test)";
  if (!fs::exists(fs::path(OXV_PLAYWRIGHT_MODULES) / "playwright-core")) {
    return "playwright-core is missing: run scripts/setup.sh (npm ci in web-render/)";
  }
  return {};
}

// The worker's environment: the program's, with only the named hosts allowed.
std::vector<std::string> rw_environment(const std::string& allowed_hosts) {
  std::vector<std::string> env;
  for (auto& entry : oxv::settings::user_environment()) {
    if (!entry.starts_with("OXVANTIS_WEB_ALLOW_") && !entry.starts_with("NODE_PATH=") &&
        !entry.starts_with("OXVANTIS_RENDER_PINNED_HOST=")) {
      env.push_back(entry);
    }
  }
  env.push_back(std::string("NODE_PATH=") + OXV_PLAYWRIGHT_MODULES);
  if (!allowed_hosts.empty()) env.push_back("OXVANTIS_WEB_ALLOW_HOSTS=" + allowed_hosts);
  return env;
}

oxv::process::RunOutput rw_run(const std::string& url, const fs::path& out, const std::string& origin,
                               const std::string& allowed_hosts) {
  oxv::process::RunOptions options;
  options.environment = rw_environment(allowed_hosts);
  options.timeout = std::chrono::seconds(120);
  auto ran = oxv::process::run({"node", kRwWorker, "--url", url, "--output-dir", out.string(), "--allowed-origin", origin},
                               options);
  EXPECT_TRUE(ran) << ran.error();
  return ran ? *ran : oxv::process::RunOutput{};
}

// Points the program's renders at the worker script with playwright-core, naming the allowed hosts.
struct RwSettings {
  oxv::settings::ScopedOverrides env;
  explicit RwSettings(const std::string& allowed_hosts) {
    env.set("OXVANTIS_PLAYWRIGHT_WORKER", kRwWorker);
    env.set("OXVANTIS_PLAYWRIGHT_NODE", std::nullopt);
    env.set("OXVANTIS_WEB_ALLOW_PRIVATE", std::nullopt);
    env.set("OXVANTIS_WEB_ALLOW_HOSTS", allowed_hosts);
    env.set("NODE_PATH", std::string(OXV_PLAYWRIGHT_MODULES));
  }
};

TEST(RenderWorker, AddressRulesJudgeTheEmbeddedIpv4) {
  ASSERT_TRUE(oxv::process::find_in_path("node")) << "Node.js is missing: apt-get install nodejs (scripts/setup.sh --test)";
  struct Case {
    const char* address;
    bool blocked;
  } cases[] = {
      {"127.0.0.1", true},         {"10.1.2.3", true},           {"100.64.0.1", true},      {"192.0.2.1", true},
      {"198.18.0.1", false},       {"8.8.8.8", false},           {"224.0.0.1", true},       {"::", true},
      {"::1", true},               {"::ffff:127.0.0.1", true},   {"::ffff:7f00:1", true},   {"0:0:0:0:0:ffff:7f00:1", true},
      {"::FFFF:A01:203", true},    {"::ffff:808:808", false},    {"64:ff9b::7f00:1", true}, {"64:ff9b::a9fe:a9fe", true},
      {"64:ff9b::192.168.0.1", true}, {"64:ff9b::808:808", false}, {"64:ff9b:1::a00:1", false}, {"fe80::1", true},
      {"fc00::1", true},           {"ff02::1", true},            {"2002::1", true},         {"2001:db8::1", true},
      {"2606:4700::1111", false},  {"::8.8.8.8", false},         {"not an address", true},  {"1::2::3", true},
  };
  oxv::Json addresses = oxv::Json::array();
  for (const auto& c : cases) addresses.push_back(c.address);
  const std::string script = "import { addressBlocked } from " + oxv::json::compact(oxv::Json(kRwWorker)) +
                             "; process.stdout.write(JSON.stringify(" + oxv::json::compact(addresses) +
                             ".map(addressBlocked)));";
  oxv::process::RunOptions options;
  options.timeout = std::chrono::seconds(30);
  auto ran = oxv::process::run({"node", "--input-type=module", "-e", script}, options);
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(ran->success()) << ran->err;
  const oxv::Json verdicts = oxv::Json::parse(ran->out);
  ASSERT_EQ(verdicts.size(), std::size(cases)) << ran->out;
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(verdicts[i], cases[i].blocked) << cases[i].address;
}

// The worker's egress proxy listens on a loopback port any process of the machine can reach: it answers
// only requests carrying its own credential (Playwright hands it to the browser) and forwards nothing else.
TEST(RenderWorker, EgressProxyAnswersOnlyItsOwnCredential) {
  ASSERT_TRUE(oxv::process::find_in_path("node")) << "Node.js is missing: apt-get install nodejs (scripts/setup.sh --test)";
  std::mutex mutex;
  std::vector<oxv::testing::ReceivedRequest> reached;
  oxv::testing::LoopbackServer site([&](const oxv::testing::ReceivedRequest& request, oxv::testing::LoopbackConnection& c) {
    {
      const std::lock_guard lock(mutex);
      reached.push_back(request);
    }
    c.write(oxv::testing::http_reply(200, "text/plain", "site answer"));
  });
  const std::string host = "127.0.0.1:" + std::to_string(site.port());
  // Each case: the request line and the credential it carries ("none", "wrong": the right user with another
  // password of the same length, "right"); a tunnel that opens carries one GET to the site. Prints each reply.
  const std::string script = "import { startEgressProxy } from " + oxv::json::compact(oxv::Json(kRwWorker)) + R"(;
import net from 'node:net';
const host = process.argv[1];
const proxy = await startEgressProxy();
const { username, password } = proxy.credentials;
const basic = (user, pass) => 'Basic ' + Buffer.from(`${user}:${pass}`).toString('base64');
const given = { none: null, wrong: basic(username, password.slice(0, -1) + (password.endsWith('A') ? 'B' : 'A')),
  right: basic(username, password) };
const exchange = (line, credential) => new Promise((resolve) => {
  const socket = net.connect(proxy.address().port, '127.0.0.1');
  let reply = '';
  let tunnelled = false;
  socket.on('data', (data) => {
    reply += data;
    if (!tunnelled && reply.startsWith('HTTP/1.1 200 Connection Established\r\n\r\n')) {
      tunnelled = true;
      socket.write(`GET /tunnelled HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`);
    }
  });
  socket.on('close', () => resolve(reply));
  socket.on('error', () => {});
  socket.write(`${line}\r\nHost: ${host}\r\n${credential ? `Proxy-Authorization: ${credential}\r\n` : ''}` +
    'Connection: close\r\n\r\n');
});
const replies = [];
for (const [line, credential] of JSON.parse(process.argv[2])) replies.push(await exchange(line, given[credential]));
proxy.close();
process.stdout.write(JSON.stringify(replies));
)";
  struct Case {
    std::string line;
    const char* credential;
    const char* status_line;
    const char* site_target;  // what reached the site, or nullptr
  };
  const Case cases[] = {
      {"GET http://" + host + "/plain HTTP/1.1", "none", "HTTP/1.1 407 Proxy Authentication Required", nullptr},
      {"GET http://" + host + "/plain HTTP/1.1", "wrong", "HTTP/1.1 407 Proxy Authentication Required", nullptr},
      {"POST http://" + host + "/plain HTTP/1.1", "none", "HTTP/1.1 407 Proxy Authentication Required", nullptr},
      {"CONNECT " + host + " HTTP/1.1", "none", "HTTP/1.1 407 Proxy Authentication Required", nullptr},
      {"CONNECT " + host + " HTTP/1.1", "wrong", "HTTP/1.1 407 Proxy Authentication Required", nullptr},
      {"GET http://" + host + "/plain HTTP/1.1", "right", "HTTP/1.1 200 OK", "/plain"},
      {"CONNECT " + host + " HTTP/1.1", "right", "HTTP/1.1 200 Connection Established", "/tunnelled"},
  };
  oxv::Json sent = oxv::Json::array();
  for (const auto& c : cases) sent.push_back(oxv::Json::array({c.line, c.credential}));
  oxv::process::RunOptions options;
  options.environment = rw_environment(host);
  options.timeout = std::chrono::seconds(30);
  auto ran = oxv::process::run({"node", "--input-type=module", "-e", script, host, oxv::json::compact(sent)}, options);
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(ran->success()) << ran->err;
  const oxv::Json replies = oxv::Json::parse(ran->out);
  ASSERT_EQ(replies.size(), std::size(cases)) << ran->out;
  std::vector<std::string> expected_targets;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string reply = replies[i].get<std::string>();
    const std::string label = c.line + " (" + c.credential + ")";
    EXPECT_TRUE(reply.starts_with(std::string(c.status_line) + "\r\n")) << label << ": " << reply;
    const bool challenged = reply.find("\r\nProxy-Authenticate: Basic realm=\"oxvantis\"\r\n") != std::string::npos;
    EXPECT_EQ(challenged, c.site_target == nullptr) << label << ": " << reply;
    EXPECT_EQ(reply.find("site answer") != std::string::npos, c.site_target != nullptr) << label << ": " << reply;
    if (c.site_target) expected_targets.push_back(c.site_target);
  }
  // Only the requests with the credential reached the site, without it.
  const std::lock_guard lock(mutex);
  std::vector<std::string> targets;
  for (const auto& request : reached) {
    targets.push_back(request.target);
    EXPECT_FALSE(request.header("Proxy-Authorization")) << request.target;
  }
  EXPECT_EQ(targets, expected_targets);
}

TEST(RealBrowser, WorkerRefusesPrivateAndOffOriginNavigations) {
  const std::string missing = rw_missing();
  ASSERT_TRUE(missing.empty()) << missing;
  oxv::testing::TempHome home;
  std::atomic<int> other_hits{0}, site_hits{0};
  oxv::testing::LoopbackServer other([&](const oxv::testing::ReceivedRequest&, oxv::testing::LoopbackConnection& c) {
    ++other_hits;
    c.write(oxv::testing::http_reply(200, "text/html", "<title>Other</title><p>secret</p>"));
  });
  const std::string away = "http://localhost:" + std::to_string(other.port()) + "/";
  oxv::testing::LoopbackServer site([&](const oxv::testing::ReceivedRequest&, oxv::testing::LoopbackConnection& c) {
    ++site_hits;
    c.write(oxv::testing::http_reply(200, "text/html",
                                     "<title>Start</title><p>start text</p><script>setTimeout(function(){location.href='" +
                                         away + "'},50)</script>"));
  });
  const std::string port = std::to_string(site.port());
  // Loopback is private: refused before anything is requested, also written as an IPv4-mapped address.
  for (const std::string& host : {std::string("127.0.0.1"), std::string("[::ffff:7f00:1]")}) {
    const std::string url = "http://" + host + ":" + port + "/";
    auto refused = rw_run(url, home.root() / "a", "http://" + host + ":" + port, "");
    EXPECT_EQ(refused.status.code, 1) << host;
    EXPECT_NE(refused.err.find("ERR_BLOCKED_BY_CLIENT"), std::string::npos) << refused.err;
  }
  EXPECT_EQ(site_hits.load(), 0);

  // Named: the page renders, its scripted navigation to another origin is refused.
  auto rendered = rw_run(site.url("/"), home.root() / "b", site.url(), "127.0.0.1:" + port);
  ASSERT_TRUE(rendered.success()) << rendered.err;
  EXPECT_NE(rendered.out.find("start text"), std::string::npos) << rendered.out.substr(0, 300);
  EXPECT_EQ(rendered.out.find("secret"), std::string::npos);
  EXPECT_EQ(other_hits.load(), 0);
}

// A page on 127.0.0.2, a private address no render may reach; it counts the requests that got there.
struct SecretSite {
  std::atomic<int> hits{0};
  oxv::testing::LoopbackServer server{[this](const oxv::testing::ReceivedRequest&, oxv::testing::LoopbackConnection& c) {
                                        ++hits;
                                        c.write(oxv::testing::http_reply(200, "text/html",
                                                                         "<title>Secret</title><p>secret text</p>"));
                                      },
                                      "127.0.0.2"};
  std::string url(std::string_view path) const { return server.url(path); }
  std::uint16_t port() const { return server.port(); }
};

TEST(RealBrowser, RenderToolStaysOnTheAuthorisedSiteAcrossRedirects) {
  const std::string missing = rw_missing();
  ASSERT_TRUE(missing.empty()) << missing;
  oxv::testing::TempHome home;
  SecretSite secret;
  oxv::testing::LoopbackServer site([&](const oxv::testing::ReceivedRequest& request, oxv::testing::LoopbackConnection& c) {
    if (request.target == "/other") {
      c.write(oxv::testing::http_reply(302, "", "", {"Location: " + secret.url("/secret")}));
    } else if (request.target == "/moved") {
      c.write(oxv::testing::http_reply(302, "", "", {"Location: /page"}));
    } else {
      c.write(oxv::testing::http_reply(200, "text/html", "<title>Page</title><p>page text</p>"));
    }
  });
  // Both hosts are named, so only the authorised origin keeps the render off the second one.
  RwSettings settings("127.0.0.1:" + std::to_string(site.port()) + ",127.0.0.2:" + std::to_string(secret.port()));
  agent::tool::ToolContext context;
  context.workspace = home.root() / "ws";
  std::filesystem::create_directories(context.workspace);
  context.tool_call_id = "call_1";
  context.web_origins = {site.url()};
  agent::tools::web::WebRenderTool tool;

  auto away = tool.execute(oxv::Json{{"url", site.url("/other")}}, context);
  ASSERT_FALSE(away) << away->structured.dump().substr(0, 300);
  EXPECT_TRUE(away.error().message.starts_with("browser_render_failed: ")) << away.error().message;
  EXPECT_NE(away.error().message.find("ERR_BLOCKED_BY_CLIENT"), std::string::npos) << away.error().message;
  EXPECT_EQ(secret.hits.load(), 0);

  // A redirect that stays on the site is followed.
  auto moved = tool.execute(oxv::Json{{"url", site.url("/moved")}}, context);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->structured["url"], site.url("/page"));
  EXPECT_NE(moved->structured["text"].get<std::string>().find("page text"), std::string::npos);
}

// A script that sends the page to a refused address before it loaded leaves the browser on its error
// page: the render fails naming the address and why, not the error page's scheme.
TEST(RealBrowser, ScriptRedirectToARefusedAddressNamesIt) {
  const std::string missing = rw_missing();
  ASSERT_TRUE(missing.empty()) << missing;
  oxv::testing::TempHome home;
  SecretSite secret;
  const std::string target = secret.url("/admin");
  oxv::testing::LoopbackServer site([&](const oxv::testing::ReceivedRequest&, oxv::testing::LoopbackConnection& c) {
    c.write(oxv::testing::http_reply(200, "text/html",
                                     "<title>Start</title><script>location.href='" + target + "'</script><p>start</p>"));
  });
  RwSettings settings("127.0.0.1:" + std::to_string(site.port()));
  agent::tool::ToolContext context;
  context.workspace = home.root() / "ws";
  std::filesystem::create_directories(context.workspace);
  context.tool_call_id = "call_1";
  agent::tools::web::WebRenderTool tool;
  auto sent = tool.execute(oxv::Json{{"url", site.url("/")}}, context);
  ASSERT_FALSE(sent) << sent->structured.dump().substr(0, 300);
  const std::string& message = sent.error().message;
  EXPECT_TRUE(message.starts_with("browser_render_failed: ")) << message;
  EXPECT_NE(message.find("navigation to " + target + " blocked: private address 127.0.0.2"), std::string::npos)
      << message;
  EXPECT_EQ(message.find("web-invalid-scheme"), std::string::npos) << message;
  EXPECT_EQ(message.find('\x1b'), std::string::npos) << message;
  EXPECT_EQ(secret.hits.load(), 0);
}

// Names the test gives answers for; any other name fails to resolve.
class RwResolver final : public web_research::Resolver {
 public:
  oxv::Result<std::vector<web_research::IpAddress>> resolve(const std::string& host, std::uint16_t) const override {
    if (host == "pinned.invalid") return std::vector<web_research::IpAddress>{*web_research::IpAddress::parse("127.0.0.1")};
    return oxv::fail("no such host");
  }
};

TEST(RealBrowser, PageHostIsReachedAtTheCheckedAddressOnly) {
  const std::string missing = rw_missing();
  ASSERT_TRUE(missing.empty()) << missing;
  oxv::testing::TempHome home;
  oxv::testing::LoopbackServer site([](const oxv::testing::ReceivedRequest& request, oxv::testing::LoopbackConnection& c) {
    c.write(oxv::testing::http_reply(200, "text/html",
                                     "<title>Pinned</title><p>host " + request.header("Host").value_or("") + "</p>"));
  });
  const std::string port = std::to_string(site.port());
  RwSettings settings("pinned.invalid:" + port);
  // No resolver of the system knows this name: the page loads only at the address the program checked.
  const RwResolver resolver;
  auto within = oxv::fs::BeneathDir::open(home.root());
  ASSERT_TRUE(within) << within.error();
  auto rendered = web_research::web_render("http://pinned.invalid:" + port + "/", {&*within, "out", home.root()}, resolver);
  ASSERT_TRUE(rendered) << rendered.error();
  EXPECT_EQ(rendered->url, "http://pinned.invalid:" + port + "/");
  EXPECT_NE(rendered->text.find("host pinned.invalid:" + port), std::string::npos) << rendered->text;
}

}  // namespace
