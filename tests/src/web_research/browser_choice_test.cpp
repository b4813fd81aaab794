// What a render will start, as the browser status reads it too: the browser the worker launches
// (OXVANTIS_CHROMIUM, the browsers folder's "chromium", Playwright's own builds) and what a launcher
// script execs, read off scripts on disk written the way Debian's /usr/bin/chromium is.
#include <gtest/gtest.h>

#include "common/settings.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "web_research/browser_render.h"

namespace {

namespace wr = web_research;
namespace fs = std::filesystem;

TEST(BrowserChoice, LauncherTargets) {
  oxv::testing::TempHome dir;
  const fs::path root = dir.root();
  const std::string r = root.string();
  struct Case {
    const char* name;
    std::string text;
    std::optional<fs::path> target;
  } cases[] = {
      {"debian launcher",
       "#!/bin/sh\n# Chromium launcher\nAPPNAME=chromium\nGDB=/usr/bin/gdb\nLIBDIR=" + r +
           "/lib/$APPNAME\nCHROMIUM_FLAGS=\"\"\ncase `uname -m` in\n  x86_64) ;;\nesac\n"
           "extra_args=$((extra_args+1))\nif [ $want_debug -eq 1 ] ; then\n  $GDB \"$LIBDIR/$APPNAME\" -x $tmpfile\n"
           "else\n    exec $LIBDIR/$APPNAME $CHROMIUM_FLAGS \"$@\"\nfi\n",
       root / "lib" / "chromium" / "chromium"},
      {"quoted and braced", "#!/bin/bash\nDIR='" + r + "/b'\nexec \"${DIR}/chrome\" --headless \"$@\"\n", root / "b" / "chrome"},
      {"computed when run", "#!/bin/sh\nexec \"$(dirname \"$0\")/chrome\" \"$@\"\n", std::nullopt},
      {"unknown variable", "#!/bin/sh\nexec $SOMEWHERE/chrome\n", std::nullopt},
      {"relative program", "#!/bin/sh\nexec chrome \"$@\"\n", std::nullopt},
      {"not a script", std::string("\x7f" "ELF\x02\x01\x01", 7) + "exec /bin/true\n", std::nullopt},
  };
  for (const Case& c : cases) {
    const fs::path launcher = root / "launcher";
    oxv::testing::write_file(launcher, c.text);
    EXPECT_EQ(wr::launcher_target(launcher), c.target) << c.name;
  }
  EXPECT_EQ(wr::launcher_target(root / "missing"), std::nullopt);

  // A launcher that execs another launcher is followed to the program at the end; a launcher that
  // execs itself ends there.
  oxv::testing::write_file(root / "outer", "#!/bin/sh\nexec " + r + "/inner \"$@\"\n");
  oxv::testing::write_file(root / "inner", "#!/bin/sh\nexec " + r + "/real/chrome \"$@\"\n");
  EXPECT_EQ(wr::launcher_target(root / "outer"), root / "real" / "chrome");
  oxv::testing::write_file(root / "self", "#!/bin/sh\nexec " + r + "/self \"$@\"\n");
  EXPECT_EQ(wr::launcher_target(root / "self"), std::nullopt);
}

TEST(BrowserChoice, TheBrowserTheWorkerLaunches) {
  oxv::testing::TempHome dir;
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_CHROMIUM", std::nullopt);
  env.set("PLAYWRIGHT_BROWSERS_PATH", std::nullopt);
  const fs::path browsers = dir.root() / "browsers";
  fs::create_directories(browsers);
  wr::WorkerChoice managed{"node", dir.root() / "worker.mjs", "managed", browsers};
  // Playwright's own builds below the folder, until a "chromium" program stands in it.
  EXPECT_EQ(wr::chosen_browser(managed), browsers);
  oxv::testing::write_file(browsers / "chromium", "#!/bin/sh\n");
  EXPECT_EQ(wr::chosen_browser(managed), browsers / "chromium");
  // The env worker has no folder of its own: the one its environment carries.
  wr::WorkerChoice env_worker{"node", dir.root() / "worker.mjs", "env", std::nullopt};
  env.set("PLAYWRIGHT_BROWSERS_PATH", browsers.string());
  EXPECT_EQ(wr::chosen_browser(env_worker), browsers / "chromium");
  // OXVANTIS_CHROMIUM wins, also when the file it names is gone.
  env.set("OXVANTIS_CHROMIUM", (dir.root() / "gone").string());
  EXPECT_EQ(wr::chosen_browser(managed), dir.root() / "gone");
  EXPECT_EQ(wr::chosen_browser(env_worker), dir.root() / "gone");

  // The worker's environment carries the managed folder in place of the program's own value.
  env.set("PLAYWRIGHT_BROWSERS_PATH", "/elsewhere");
  const auto environment = wr::worker_environment(managed);
  EXPECT_EQ(std::count(environment.begin(), environment.end(), "PLAYWRIGHT_BROWSERS_PATH=" + browsers.string()), 1);
  EXPECT_EQ(std::count(environment.begin(), environment.end(), std::string("PLAYWRIGHT_BROWSERS_PATH=/elsewhere")), 0);
  const auto inherited = wr::worker_environment(env_worker);
  EXPECT_EQ(std::count(inherited.begin(), inherited.end(), std::string("PLAYWRIGHT_BROWSERS_PATH=/elsewhere")), 1);
}

TEST(BrowserChoice, RendersAndTheStatusResolveTheSameWorker) {
  oxv::testing::TempHome dir;
  oxv::settings::ScopedOverrides env;
  const fs::path worker = dir.root() / "env_worker.mjs";
  oxv::testing::write_file(worker, "export {};\n");
  const wr::ManagedRuntime runtime{"1", dir.root() / "bin" / "node", dir.root() / "web_render_worker.mjs", std::nullopt};
  env.set("OXVANTIS_PLAYWRIGHT_WORKER", std::nullopt);
  EXPECT_FALSE(wr::resolve_worker(std::nullopt));
  auto managed = wr::resolve_worker(runtime);
  ASSERT_TRUE(managed);
  EXPECT_EQ(managed->label, "managed");
  EXPECT_EQ(managed->program, runtime.node.string());

  env.set("OXVANTIS_PLAYWRIGHT_WORKER", worker.string());
  env.set("OXVANTIS_PLAYWRIGHT_NODE", "/opt/node");
  for (const auto& given : {std::optional<wr::ManagedRuntime>(), std::optional(runtime)}) {
    auto chosen = wr::resolve_worker(given);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->label, "env");
    EXPECT_EQ(chosen->worker, worker);
    EXPECT_EQ(chosen->program, "/opt/node");
    EXPECT_EQ(chosen->browsers, std::nullopt);
  }
  // choose_worker is the same answer for the env worker, without asking any runtime manager.
  wr::reset_runtime_provider();
  auto rendered = wr::choose_worker();
  ASSERT_TRUE(rendered) << rendered.error();
  EXPECT_EQ(rendered->worker, worker);
  EXPECT_EQ(rendered->label, "env");
}

}  // namespace
