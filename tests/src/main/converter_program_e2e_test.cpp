// The workbench and the real converter program together: the converter prints its pairing link, the
// workbench started with that link pairs with it, lists what it converts, and disconnects; the
// converter then quits cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include "common/process.h"
#include "support/headless.h"

#ifdef OXV_CONVERTER_PROGRAM
namespace {

using oxv::Json;
namespace fs = std::filesystem;

TEST(ConverterProgramEndToEnd, WorkbenchPairsThroughTheDeepLink) {
  oxv::testing::TempHome home;
  oxv::process::SpawnOptions spawn;
  spawn.environment = home.child_environment();
  spawn.stderr_mode = oxv::process::Stdio::null;
  auto converter = oxv::process::spawn({OXV_CONVERTER_PROGRAM, "--no-open"}, spawn);
  ASSERT_TRUE(converter.has_value()) << converter.error();
  std::string out;
  char buffer[4096];
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
    struct pollfd watch {converter->stdout_fd(), POLLIN, 0};
    if (::poll(&watch, 1, 1000) <= 0) continue;
    auto got = converter->read_stdout(buffer);
    if (!got || *got == 0) break;
    out.append(buffer, *got);
  }
  const std::string link = out.substr(0, out.find('\n'));
  ASSERT_TRUE(link.starts_with("oxvantis://converter/connect?request=")) << out;

  {
    oxv::testing::HeadlessAppOptions options;
    options.home = &home;
    options.args = {"--headless", link};
    oxv::testing::HeadlessApp app(options);
    const Json paired = app.wait_event_payload("converter-bridge-status");
    ASSERT_EQ(paired.value("ok", false), true) << paired.dump();
    EXPECT_EQ(paired["status"]["socket_path"], (home.tmp_dir() / "talqconverter" / "agent.sock").string());
    const Json listed = app.ok("format_converter_engine", {{"action", "list"}, {"workspace", "/ws"}});
    EXPECT_EQ(listed["engine"], "oxvantis-converter") << listed.dump();
    EXPECT_EQ(app.ok("converter_bridge_disconnect")["connected"], false);
    EXPECT_EQ(app.quit().code, 0);
  }

  ASSERT_EQ(::kill(converter->pid(), SIGTERM), 0);
  auto ended = converter->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(ended.has_value() && ended->has_value()) << "the converter did not quit on SIGTERM";
  EXPECT_EQ((*ended)->code, 0);
}

}  // namespace
#endif  // OXV_CONVERTER_PROGRAM
