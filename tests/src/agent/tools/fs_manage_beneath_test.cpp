// fs_copy, fs_move, fs_archive and fs_unarchive against a hostile workspace: links planted before the
// call (to a user folder outside, to the application home, to another session's workspace), FIFOs and
// sockets, hostile zip entries, and every folder of the source and the destination swapped for a link
// while the calls run, as root and as nobody. Nothing may be written, moved away or read from outside.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>

#include "agent/tools/fs_manage_archive.h"
#include "agent/tools/fs_manage_tools.h"
#include "agent/tools/fs_manage_transfer.h"
#include "agent/tools/fs_manage_zip.h"
#include "common/crypto.h"
#include "support/path_swapper.h"
#include "support/raw_zip.h"
#include "support/special_files.h"
#include "support/test_files.h"
#include "support/tool_workspace.h"
#include "support/unprivileged.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fsm = agent::tools::fs_manage;
namespace stdfs = std::filesystem;
using oxv::Json;
using oxv::testing::write_file;

constexpr std::string_view kVictim = "VICTIM-bytes-of-the-user";

std::string bw_read(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A workspace, the places outside it a link may point at, each holding the user's files at the same
// relative names the tools are asked for, and the tools under test.
struct BwWorld : oxv::testing::ToolWorkspace {
  stdfs::path user = root / "user";
  stdfs::path app = home.app_home() / "office";
  stdfs::path other = root / "other-ws";
  fsm::FsCopyTool copy;
  fsm::FsMoveTool move;
  fsm::FsArchiveTool archive;
  fsm::FsUnarchiveTool unarchive;

  BwWorld() {
    for (const auto& place : outsides()) {
      for (const char* name : {"src/f.txt", "src/m.txt", "out/copy.txt", "out/m.txt", "out/t.zip", "tree/sub/g.txt",
                               "out/x/sub/f.txt", "keep.txt"})
        write_file(place / name, std::string(kVictim));
    }
    write_file(ws / "src" / "f.txt", "inside-f");
    write_file(ws / "src" / "m.txt", "inside-m");
    write_file(ws / "tree" / "sub" / "g.txt", "inside-g");
    stdfs::create_directories(ws / "out");
    write_file(ws / "good.zip", oxv::testing::raw_zip({{.name = "sub/"}, {.name = "sub/f.txt", .data = "from-zip"}}));
  }
  std::vector<stdfs::path> outsides() const { return {user, app, other}; }

  // Every entry outside the workspace with the digest of its bytes: what no call may change.
  std::string outside_digest() const {
    std::string all;
    for (const auto& place : outsides()) {
      for (auto it = stdfs::recursive_directory_iterator(place); it != stdfs::recursive_directory_iterator(); ++it) {
        all += it->path().string();
        if (it->is_regular_file()) all += "=" + oxv::crypto::sha256_hex(bw_read(it->path()));
        all += "\n";
      }
    }
    return all;
  }
  // A workspace file holding the user's bytes: read from outside through a link.
  std::string victim_bytes_inside() const {
    for (auto it = stdfs::recursive_directory_iterator(ws); it != stdfs::recursive_directory_iterator(); ++it) {
      if (!it->is_symlink() && it->is_regular_file() && bw_read(it->path()).find(kVictim) != std::string::npos)
        return it->path().string();
    }
    return "";
  }
  // "ok <status> <destination>" or the error.
  std::string call(const agent::tool::Tool& tool, const Json& args) {
    auto out = tool.execute(args, context);
    if (!out) return out.error().message;
    return "ok " + out->structured.value("status", "") + " " + out->structured.value("destination", "");
  }
  // Hands the home to nobody (links not followed), so nobody can swap in the workspace and own what it
  // writes; the folders above let nobody through.
  void give_to_nobody() const { oxv::testing::give_to_nobody(root); }
};

TEST(FsManageBeneath, PlantedLinksSpecialFilesAndHostileZipsAreRefusedByName) {
  BwWorld w;
  // Links to each outside place, a link inside a real source tree, a FIFO and a socket alone and inside
  // a tree, and archives whose entries climb out, start at the root or are links.
  stdfs::create_directory_symlink(w.user, w.ws / "to-user");
  stdfs::create_directory_symlink(w.app, w.ws / "to-app");
  stdfs::create_directory_symlink(w.other, w.ws / "to-other");
  write_file(w.ws / "linked-tree" / "a.txt", "a");
  stdfs::create_directory_symlink(w.user / "src", w.ws / "linked-tree" / "inner");
  ASSERT_EQ(::mkfifo((w.ws / "fifo").c_str(), 0666), 0);
  write_file(w.ws / "fifo-tree" / "a.txt", "a");
  ASSERT_EQ(::mkfifo((w.ws / "fifo-tree" / "pipe").c_str(), 0666), 0);
  ASSERT_TRUE(oxv::testing::plant_socket(w.ws / "sock"));
  write_file(w.ws / "sock-tree" / "a.txt", "a");
  ASSERT_TRUE(oxv::testing::plant_socket(w.ws / "sock-tree" / "s"));
  stdfs::create_directories(w.ws / "dest");
  stdfs::create_directory_symlink(w.other / "out", w.ws / "dest" / "sub");
  const std::pair<const char*, std::vector<oxv::testing::RawZipEntry>> zips[] = {
      {"up.zip", {{.name = "../keep.txt", .data = "x"}}},
      {"deep-up.zip", {{.name = "a/../../keep.txt", .data = "x"}}},
      {"abs.zip", {{.name = (w.user / "keep.txt").string(), .data = "x"}}},
      {"link.zip", {{.name = "ln", .data = w.user.string(), .unix_mode = 0120777}, {.name = "ln/keep.txt", .data = "x"}}},
  };
  for (const auto& [name, entries] : zips) write_file(w.ws / name, oxv::testing::raw_zip(entries));

  struct Case {
    const agent::tool::Tool& tool;
    Json args;
    std::string named;  // what the refusal names
  } cases[] = {
      {w.copy, {{"source", "to-user/src/f.txt"}, {"destination", "c1.txt"}}, "to-user/src/f.txt"},
      {w.copy, {{"source", "src/f.txt"}, {"destination", "to-app/keep.txt"}, {"collision", "overwrite"}}, "to-app"},
      {w.copy, {{"source", "linked-tree"}, {"destination", "c2"}}, "inner"},
      {w.copy, {{"source", "fifo"}, {"destination", "c3"}}, "fifo"},
      {w.copy, {{"source", "fifo-tree"}, {"destination", "c4"}}, "pipe"},
      {w.copy, {{"source", "sock-tree"}, {"destination", "c5"}}, "sock-tree/s"},
      {w.move, {{"source", "to-other/src/m.txt"}, {"destination", "m1.txt"}}, "to-other/src/m.txt"},
      {w.move, {{"source", "src/m.txt"}, {"destination", "to-user/m.txt"}}, "to-user/m.txt"},
      {w.move, {{"source", "linked-tree"}, {"destination", "m2"}}, "inner"},
      {w.move, {{"source", "sock"}, {"destination", "m3"}}, "sock"},
      {w.archive, {{"source", "to-app/src"}, {"destination", "a1.zip"}}, "to-app/src"},
      {w.archive, {{"source", "src"}, {"destination", "to-other/out/t.zip"}, {"collision", "overwrite"}}, "to-other"},
      {w.archive, {{"source", "linked-tree"}, {"destination", "a2.zip"}}, "inner"},
      {w.archive, {{"source", "fifo"}, {"destination", "a3.zip"}}, "fifo"},
      {w.archive, {{"source", "sock-tree"}, {"destination", "a4.zip"}}, "sock-tree/s"},
      {w.unarchive, {{"archive", "good.zip"}, {"destination", "to-user/x"}}, "to-user/x"},
      {w.unarchive, {{"archive", "good.zip"}, {"destination", "dest"}, {"collision", "overwrite"}}, "dest/sub"},
      {w.unarchive, {{"archive", "fifo"}, {"destination", "u1"}}, "fifo"},
      {w.unarchive, {{"archive", "to-app/out/t.zip"}, {"destination", "u2"}}, "to-app/out/t.zip"},
      {w.unarchive, {{"archive", "up.zip"}, {"destination", "u3"}}, "../keep.txt"},
      {w.unarchive, {{"archive", "deep-up.zip"}, {"destination", "u4"}}, "a/../../keep.txt"},
      {w.unarchive, {{"archive", "abs.zip"}, {"destination", "u5"}}, (w.user / "keep.txt").string()},
      {w.unarchive, {{"archive", "link.zip"}, {"destination", "u6"}}, "ln"},
  };
  const std::string before = w.outside_digest();
  for (const auto& c : cases) {
    const std::string got = w.call(c.tool, c.args);
    EXPECT_FALSE(got.starts_with("ok ")) << c.tool.name() << " " << c.args.dump() << ": " << got;
    EXPECT_NE(got.find(c.named), std::string::npos) << c.tool.name() << " " << c.args.dump() << ": " << got;
  }
  EXPECT_EQ(w.outside_digest(), before);
  EXPECT_EQ(w.victim_bytes_inside(), "");
  for (const char* never : {"c1.txt", "c2", "c3", "c4", "c5", "m1.txt", "m2", "m3", "a1.zip", "a2.zip", "a3.zip",
                            "a4.zip", "u1", "u2", "u3", "u4", "u5", "u6", "dest/sub/f.txt"})
    EXPECT_FALSE(stdfs::exists(w.ws / never)) << never;
}

// One tool call repeated while a hostile process swaps every folder of its source and destination, and
// the target, with links to one of the outside places, as fast as it can for a bounded time.
struct SwapShape {
  const char* name;
  std::function<std::string(BwWorld&, int round)> call;
  std::vector<stdfs::path> swapped;  // relative to the workspace
};

std::vector<SwapShape> bw_swap_shapes() {
  return {
      {"fs_copy of a file",
       [](BwWorld& w, int) {
         return w.call(w.copy, {{"source", "src/f.txt"}, {"destination", "out/copy.txt"}, {"collision", "overwrite"}});
       },
       {"src/f.txt", "out/copy.txt"}},
      {"fs_copy of a tree",
       [](BwWorld& w, int) {
         return w.call(w.copy, {{"source", "tree"}, {"destination", "out/tree"}, {"collision", "overwrite"}});
       },
       {"tree/sub/g.txt", "out/tree/sub"}},
      {"fs_move back and forth",
       [](BwWorld& w, int round) {
         const bool forth = round % 2 == 0;
         return w.call(w.move, {{"source", forth ? "src/m.txt" : "out/m.txt"},
                                {"destination", forth ? "out/m.txt" : "src/m.txt"}});
       },
       {"src/m.txt", "out/m.txt"}},
      {"fs_archive stored",
       [](BwWorld& w, int) {
         return w.call(w.archive, {{"source", "tree"}, {"destination", "out/t.zip"}, {"compression", "store"},
                                   {"collision", "overwrite"}});
       },
       {"tree/sub/g.txt", "out/t.zip"}},
      {"fs_unarchive",
       [](BwWorld& w, int) {
         return w.call(w.unarchive, {{"archive", "good.zip"}, {"destination", "out/x"}, {"collision", "overwrite"}});
       },
       {"good.zip", "out/x/sub/f.txt"}},
      // The engines alone, without the guard in front of them: every act has to hold by itself.
      {"copy engine",
       [](BwWorld& w, int) {
         const auto root = *fsm::open_workspace_dir(w.ws);
         const auto context = fsm::FsOpContext::from_tool_context(w.context);
         auto plan = fsm::scan_source(w.ws / "src" / "f.txt", context.cancel, 10, 1 << 20);
         const auto target = w.ws / "out" / "copy.txt";
         auto staging = fsm::allocate_temp_path(target, "copy");
         if (!plan || !staging) return std::string("planning failed");
         if (auto copied = fsm::copy_to_staging(root, *plan, *staging, context); !copied) return copied.error().message;
         auto committed = fsm::commit_settled_below(root, *staging, target, fsm::CollisionPolicy::overwrite);
         return committed ? std::string("ok copied") : committed.error().message;
       },
       {"src/f.txt", "out/copy.txt"}},
      {"relocation engine",
       [](BwWorld& w, int round) {
         const auto context = fsm::FsOpContext::from_tool_context(w.context);
         const bool forth = round % 2 == 0;
         const auto from = w.ws / (forth ? "src" : "out") / "m.txt", to = w.ws / (forth ? "out" : "src") / "m.txt";
         auto plan = fsm::scan_source(from, context.cancel, 10, 1 << 20);
         if (!plan) return plan.error().message;
         auto moved = fsm::relocate(from, to, *plan, context, fsm::CollisionPolicy::overwrite);
         return moved ? std::string("ok moved") : moved.error().message;
       },
       {"src/m.txt", "out/m.txt"}},
      {"archive writer",
       [](BwWorld& w, int) {
         const auto root = *fsm::open_workspace_dir(w.ws);
         agent_records::CancelToken cancel;
         fsm::ArchiveSource source{w.ws / "tree", true, true, fsm::ArchiveCompression::store, 0,
                                   {{w.ws / "tree" / "sub", "sub", 0, true}, {w.ws / "tree" / "sub" / "g.txt", "sub/g.txt", 8, false}}};
         const auto target = w.ws / "out" / "t.zip";
         auto temporary = fsm::allocate_temp_path(target, "archive");
         if (!temporary) return temporary.error().message;
         if (auto written = fsm::write_archive_file(root, *temporary, source, cancel); !written) return written.error().message;
         auto committed = fsm::commit_settled_below(root, *temporary, target, fsm::CollisionPolicy::overwrite);
         return committed ? std::string("ok archived") : committed.error().message;
       },
       {"tree/sub/g.txt", "out/t.zip"}},
  };
}

// The calls of one shape while the swapper runs: how many swaps it made, and the outcomes seen.
std::string bw_race(BwWorld& w, const SwapShape& shape, const stdfs::path& outside, bool swapper_as_nobody) {
  std::vector<oxv::testing::SwapPair> pairs;
  for (const auto& target : shape.swapped) {
    for (auto& pair : oxv::testing::swap_every_component(w.ws, w.ws / target, outside)) {
      bool known = false;
      for (const auto& seen : pairs) known = known || seen.entry == pair.entry;
      if (!known) pairs.push_back(pair);
    }
  }
  oxv::testing::PathSwapper swapper(pairs, std::chrono::seconds(10), swapper_as_nobody);
  int ok = 0, refused = 0, escaped = 0;
  std::string sample;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  for (int round = 0; round < 400 && std::chrono::steady_clock::now() < until; ++round) {
    const std::string got = shape.call(w, round);
    if (got.starts_with("ok ")) {
      ++ok;
      // A result naming a place outside the workspace would show its full path.
      if (got.find(" /") != std::string::npos) ++escaped;
    } else {
      ++refused;
      if (sample.empty() && got.find("符号链接或被替换的目录") != std::string::npos) sample = got;
    }
  }
  const uint64_t swaps = swapper.stop();
  return "swaps=" + std::to_string(swaps > 0 ? 1 : 0) + " escaped=" + std::to_string(escaped) +
         " calls=" + std::to_string(ok + refused > 0 ? 1 : 0) + "|" + sample + "|ok=" + std::to_string(ok) +
         " refused=" + std::to_string(refused) + " swaps=" + std::to_string(swaps);
}

TEST(FsManageBeneath, EveryComponentSwappedDuringTheCallsNeverReachesOutside) {
  const auto shapes = bw_swap_shapes();
  for (const bool nobody : {false, true}) {
    if (nobody && ::geteuid() != 0) continue;
    for (size_t i = 0; i < shapes.size(); ++i) {
      const SwapShape& shape = shapes[i];
      SCOPED_TRACE(std::string(shape.name) + (nobody ? " as nobody" : " as this user"));
      BwWorld w;
      const stdfs::path outside = w.outsides()[i % 3];
      w.give_to_nobody();
      const std::string before = w.outside_digest();
      // The tool runs as root with a nobody swapper, or all of it runs as nobody.
      const std::string report = nobody ? oxv::testing::run_in_child([&] { return bw_race(w, shape, outside, false); }, true)
                                        : bw_race(w, shape, outside, ::geteuid() == 0);
      EXPECT_TRUE(report.starts_with("swaps=1 escaped=0 calls=1|")) << report;
      EXPECT_EQ(w.outside_digest(), before) << report;
      EXPECT_EQ(w.victim_bytes_inside(), "") << report;
      // What a refused call says: the workspace path, and that a link or swapped folder was met.
      const std::string sample = report.substr(report.find('|') + 1, report.rfind('|') - report.find('|') - 1);
      if (!sample.empty()) {
        EXPECT_NE(sample.find("（工作区根 " + w.ws.string() + "）"), std::string::npos) << sample;
      }
    }
  }
}

}  // namespace
