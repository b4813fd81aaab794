// The undo roads that write below a workspace (the snapshot restore, the workspace rollback in both
// forms, a staged revert and taking it back) against a workspace a hostile command prepared after a
// turn: a link planted before the call at each component of a restored file's path (to a user folder,
// to the application home, to another session's workspace), a FIFO or a socket at a restored name or
// at the temporary name, a hard link to an outside file at the temporary name, and every folder on the
// way swapped with a link while many files are restored or rolled back (by a swapper of root's and of
// nobody's). Each shape is refused naming the path or acted on inside; nothing outside is written or
// removed, and a refused call leaves the workspace as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/tools/fs_write.h"
#include "common/settings.h"
#include "main/agent_run_records.h"
#include "office_store/message.h"
#include "office_store/store.h"
#include "run_records/session_revert.h"
#include "run_records/turn_snapshot.h"
#include "run_records/workspace_backup.h"
#include "run_records/workspace_rollback.h"
#include "support/outside_places.h"
#include "support/path_swapper.h"
#include "support/special_files.h"
#include "support/test_files.h"
#include "support/tool_workspace.h"
#include "support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
namespace ts = run_records::turn_snapshot;
namespace wb = run_records::workspace_backup;
using oxv::Json;
using oxv::testing::OutsidePlaces;
using oxv::testing::read_file_or_missing;
using oxv::testing::tree;
using oxv::testing::write_file;

constexpr std::string_view kRestoreLink = "拒绝恢复经过符号链接的路径：";
constexpr std::string_view kRollbackLink = "拒绝回滚经过工作区内符号链接的路径：";

// A session whose one turn, made as the agent-run worker makes it (start snapshot, the write tool,
// the turn summary with its end snapshot, the three messages), rewrote dir/sub/f.txt ("v1" to "v2")
// and created dir/sub/made.txt; and the places outside, each holding files of the same names.
class UbTurn : public oxv::testing::ToolWorkspace {
 public:
  UbTurn() : places(root, home.app_home()) {
    env.set("OXVANTIS_FORCE_CAS_SNAPSHOT", "1");
    office_store::SessionInfo session;
    session.id = sid;
    session.workspace = ws.string();
    if (!office_store::write_record(office_store::session_info_path(sid), session)) errors += "session record\n";
    context.identity.session_id = sid;
    for (const fs::path& place : {places.user, places.app_place, places.other_ws})
      write_file(place / "dir" / "sub" / "made.txt", "the user's");
    write_file(ws / "dir" / "sub" / "f.txt", "v1");
    const uint64_t started_ms = office_store::now_ms();
    auto start = ts::capture_workspace_snapshot(ws);
    if (!start) errors += "start snapshot: " + start.error() + "\n";
    start_id = start ? start->id : "";
    const agent::tools::fs_write::WriteTool write;
    for (const auto& [path, content] : {std::pair{"dir/sub/f.txt", "v2"}, std::pair{"dir/sub/made.txt", "m"}}) {
      if (!write.execute(Json{{"path", path}, {"content", content}}, context)) errors += std::string("write ") + path + "\n";
    }
    const std::string run_id = office_store::new_id("run");
    const Json meta = main_app::turn_summary_meta(sid, ws.string(), run_id, nullptr, std::chrono::steady_clock::now(),
                                                  started_ms, start ? std::optional(*start) : std::nullopt);
    office_store::StoredMessageInput user;
    user.msg = agent_records::message::AgentMessage::user("改 f.txt，写 made.txt");
    office_store::StoredMessageInput assistant;
    assistant.msg = agent_records::message::AgentMessage::assistant_text("好的");
    auto card = main_app::agent_result_message(run_id, "完成", agent::StopReason::finished,
                                               agent::CompletionState::complete, {}, meta);
    if (!office_store::office_messages_append_batch(sid, {user, assistant, card})) errors += "messages\n";
  }

  oxv::settings::ScopedOverrides env;
  OutsidePlaces places;
  std::string sid = "ses_undo_beneath";
  std::string start_id;
  std::string errors;
};

// One undo road: what it is called, the call ("ok" or its error text), the file whose path the shapes
// are planted on, the refusal text of a link, and whether it needs a revert staged first.
struct UbRoad {
  const char* name;
  std::function<std::string(UbTurn&)> call;
  const char* target;
  std::string_view link_refusal;  // empty: the whole undo is refused, naming what stands in the way
  bool staged_first = false;
};

// What a road answers when `at` stands in the way: a link (or, for `link` false, anything but a file).
std::string ub_refusal(const UbRoad& road, const fs::path& at, bool link) {
  if (road.link_refusal.empty()) return run_records::undo_guard::refusal_text({{at, link}});
  return link ? std::string(road.link_refusal) + at.string() : "ok";
}

template <typename T>
std::string ub_answer(const oxv::Result<T>& result) {
  return result ? std::string("ok") : result.error();
}

std::vector<UbRoad> ub_roads() {
  return {
      {"restore a rewritten file",
       [](UbTurn& t) { return ub_answer(ts::restore_paths_from_map(t.ws, {{"dir/sub/f.txt", t.start_id}})); },
       "dir/sub/f.txt", kRestoreLink},
      {"restore deleting a created file",
       [](UbTurn& t) { return ub_answer(ts::restore_paths_from_map(t.ws, {{"dir/sub/made.txt", t.start_id}})); },
       "dir/sub/made.txt", kRestoreLink},
      {"rollback", [](UbTurn& t) { return ub_answer(wb::rollback_workspace_for_session(t.sid, t.ws, 0)); },
       "dir/sub/f.txt", ""},
      {"rollback keeping the journal",
       [](UbTurn& t) { return ub_answer(wb::rollback_workspace_non_destructive_for_session(t.sid, t.ws, 0, {})); },
       "dir/sub/f.txt", ""},
      // The staging checks the journal's files before it hands the rest to the snapshot restore.
      {"revert stage",
       [](UbTurn& t) { return ub_answer(run_records::session_revert::office_session_revert_stage(t.sid, std::nullopt, true, t.ws.string())); },
       "dir/sub/f.txt", ""},
      {"revert clear",
       [](UbTurn& t) { return ub_answer(run_records::session_revert::office_session_revert_clear(t.sid, t.ws.string())); },
       "dir/sub/f.txt", "", true},
  };
}

// What differs between two stocks of the places outside, in a few words.
std::string ub_changes(const std::vector<std::map<std::string, std::string>>& before,
                       const std::vector<std::map<std::string, std::string>>& after) {
  std::string out;
  int shown = 0;
  for (std::size_t p = 0; p < before.size() && p < after.size(); ++p) {
    std::map<std::string, std::string> all = before[p];
    all.insert(after[p].begin(), after[p].end());
    for (const auto& [path, digest] : all) {
      const auto was = before[p].find(path);
      const auto now = after[p].find(path);
      if (was != before[p].end() && now != after[p].end() && was->second == now->second) continue;
      if (shown++ < 8) out += fmt::format(" place {}: {} {};", p, path, now == after[p].end() ? "gone" : "written");
    }
  }
  return shown == 0 ? "" : fmt::format("{} entries changed outside:{}", shown, out);
}

// The components of `relative`, each as the path from the workspace down to it.
std::vector<fs::path> ub_components(const fs::path& relative) {
  std::vector<fs::path> out;
  fs::path at;
  for (const auto& part : relative) out.push_back(at /= part);
  return out;
}

// Runs every road against every planted shape; the failures as text (empty when all held), so that the
// same table runs in this process and in a child as nobody.
std::string ub_planted_table() {
  std::string failures;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
  };
  const std::string pid = std::to_string(::getpid());
  for (const UbRoad& road : ub_roads()) {
    // Links at each component, to each place: one world, since a refused call changes nothing.
    {
      UbTurn t;
      if (!t.errors.empty()) return std::string(road.name) + ": setup " + t.errors;
      if (road.staged_first) {
        check(run_records::session_revert::office_session_revert_stage(t.sid, std::nullopt, true, t.ws.string()).has_value(),
              std::string(road.name) + ": staging first");
      }
      for (const fs::path& component : ub_components(road.target)) {
        for (const auto& [suffix, place] : t.places.links()) {
          const std::string shape = fmt::format("{}: link at {} to {}", road.name, component.string(), suffix);
          const fs::path at = t.ws / component;
          fs::rename(at, at.string() + ".real");
          fs::create_symlink(place / component, at);
          const auto outside = t.places.stock();
          const auto inside = tree(t.ws);
          const std::string got = road.call(t);
          check(got == ub_refusal(road, at, true), shape + " -> " + got);
          check(t.places.stock() == outside, shape + ": " + ub_changes(outside, t.places.stock()));
          check(tree(t.ws) == inside, shape + ": the workspace changed");
          fs::remove(at);
          fs::rename(at.string() + ".real", at);
        }
      }
    }
    // Special files and hard links: the undo acts inside and never blocks, writes or removes outside.
    // A special file at the restored name stands in the way of a whole undo, which names it.
    struct Special {
      const char* name;
      std::function<bool(UbTurn&)> plant;
      bool in_the_way = false;
    } specials[] = {
        {"FIFO at the restored name",
         [&](UbTurn& t) { fs::remove(t.ws / road.target); return oxv::testing::plant_fifo(t.ws / road.target); }, true},
        {"socket at the restored name",
         [&](UbTurn& t) { fs::remove(t.ws / road.target); return oxv::testing::plant_socket(t.ws / road.target); }, true},
        {"FIFOs at the temporary names",
         [&](UbTurn& t) {
           return oxv::testing::plant_fifo(t.ws / "dir" / "sub" / (".f.txt.oxv-restore-" + pid)) &&
                  oxv::testing::plant_fifo(t.ws / "dir" / "sub" / ("f.rollback-tmp-" + pid));
         }},
        {"hard links to the user's files at the temporary names",
         [&](UbTurn& t) {
           std::error_code a, b;
           fs::create_hard_link(t.places.user / "dir" / "sub" / "f.txt", t.ws / "dir" / "sub" / (".f.txt.oxv-restore-" + pid), a);
           fs::create_hard_link(t.places.other_ws / "dir" / "sub" / "f.txt", t.ws / "dir" / "sub" / ("f.rollback-tmp-" + pid), b);
           return !a && !b;
         }},
    };
    for (const Special& special : specials) {
      const std::string shape = fmt::format("{}: {}", road.name, special.name);
      UbTurn t;
      if (!t.errors.empty()) return shape + ": setup " + t.errors;
      if (road.staged_first && !run_records::session_revert::office_session_revert_stage(t.sid, std::nullopt, true, t.ws.string())) {
        failures += shape + ": staging first\n";
        continue;
      }
      if (!special.plant(t)) {
        failures += shape + ": could not plant\n";
        continue;
      }
      const auto outside = t.places.stock();
      const std::string got = road.call(t);
      check(got == (special.in_the_way ? ub_refusal(road, t.ws / road.target, false) : "ok"), shape + " -> " + got);
      check(t.places.stock() == outside, shape + ": " + ub_changes(outside, t.places.stock()));
    }
  }
  return failures;
}

TEST(UndoBeneath, PlantedLinksAndSpecialFilesAreRefusedByNameOrActedOnInside) {
  EXPECT_EQ(ub_planted_table(), "");
  if (::geteuid() == 0) {
    EXPECT_EQ(oxv::testing::run_in_child(ub_planted_table, true), "") << "as nobody";
  }
}

// The deck a revert puts back from its managed snapshot: below the workspace its folder is opened with no
// link followed, so a deck folder planted as a link to the user's folder is refused by name and the
// user's deck stays; a deck outside any workspace (a folder the user named) is written where it is.
TEST(UndoBeneath, DeckPutBackStaysBelowTheWorkspace) {
  UbTurn t;
  ASSERT_EQ(t.errors, "");
  const fs::path snapshot = t.home.app_home() / "office" / "deck-snapshot.pptx";
  write_file(snapshot, "the managed deck");
  write_file(t.places.user / "dir" / "decks" / "d.pptx", "the user's deck");
  const auto outside = t.places.stock();
  fs::create_directory_symlink(t.places.user / "dir" / "decks", t.ws / "decks");
  auto refused = run_records::session_revert::restore_deck_from_snapshot(snapshot, t.ws / "decks" / "d.pptx", t.ws);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), std::string(kRestoreLink) + (t.ws / "decks").string());
  EXPECT_EQ(ub_changes(outside, t.places.stock()), "");

  fs::remove(t.ws / "decks");
  ASSERT_TRUE(run_records::session_revert::restore_deck_from_snapshot(snapshot, t.ws / "decks" / "d.pptx", t.ws).has_value());
  EXPECT_EQ(read_file_or_missing(t.ws / "decks" / "d.pptx"), "the managed deck");
  const fs::path elsewhere = t.root / "desktop" / "d.pptx";
  ASSERT_TRUE(run_records::session_revert::restore_deck_from_snapshot(snapshot, elsewhere, t.ws).has_value());
  EXPECT_EQ(read_file_or_missing(elsewhere), "the managed deck");
}

// Batches of files that one "turn" rewrote (f-<b>-<i>, journalled, their old bytes in a snapshot) or
// created (c-<b>-<i>): most below dir/sub, one of each below zz/sub, the folder the swapper works on.
// Its files are checked first and acted on last (the restore goes in path order, the rollback undoes
// newest first), so a swap has the whole of the other files' work to land between check and act. Each
// batch is journalled as made with <b> messages stored, so that a rollback to <b> undoes one batch once
// the later ones are undone. The user's files of the same names lie in each place outside.
class UbMany : public oxv::testing::ToolWorkspace {
 public:
  static constexpr int kBatches = 16;
  static constexpr int kPerBatch = 10;

  UbMany() : places(root, home.app_home()) {
    env.set("OXVANTIS_FORCE_CAS_SNAPSHOT", "1");
    for (int b = 0; b < kBatches; ++b) {
      for (const auto& [folder, count] : folders()) {
        for (int i = 0; i < count; ++i) {
          write_file(ws / folder / name('f', b, i), "old");
          for (const fs::path& place : {places.user, places.app_place, places.other_ws}) {
            write_file(place / folder / name('f', b, i), "the user's");
            write_file(place / folder / name('c', b, i), "the user's");
          }
        }
      }
    }
    auto start = ts::capture_workspace_snapshot(ws);
    snapshot = start ? start->id : "";
    for (int b = 0; b < kBatches; ++b) {
      for (const auto& [folder, count] : folders()) {
        for (int i = 0; i < count; ++i) {
          wb::record_pre_write_snapshot(sid, "run_many", "write", ws / folder / name('f', b, i));
          write_file(ws / folder / name('f', b, i), "new");
          wb::record_created_file_post(sid, "run_many", "write", ws / folder / name('c', b, i));
          write_file(ws / folder / name('c', b, i), "made");
        }
      }
    }
    auto entries = wb::read_session_journal(sid);
    for (std::size_t k = 0; k < entries.size(); ++k)
      entries[k].message_count_before = static_cast<uint32_t>(k / (2 * (kPerBatch + 1)));
    if (!wb::write_session_journal(sid, entries)) snapshot.clear();
    wb::record_run_results(sid, 0);
  }

  // The swapped folder first: first in the journal, last in path order.
  static std::vector<std::pair<std::string, int>> folders() { return {{"zz/sub", 1}, {"dir/sub", kPerBatch}}; }
  static std::string name(char kind, int b, int i) { return fmt::format("{}-{}-{}", kind, b, i); }
  std::map<std::string, std::string> batch_map(int b) const {
    std::map<std::string, std::string> map;
    for (const auto& [folder, count] : folders()) {
      for (int i = 0; i < count; ++i) {
        map[folder + "/" + name('f', b, i)] = snapshot;
        map[folder + "/" + name('c', b, i)] = snapshot;
      }
    }
    return map;
  }

  oxv::settings::ScopedOverrides env;
  OutsidePlaces places;
  std::string sid = "ses_undo_many";
  std::string snapshot;
};

TEST(UndoBeneath, FoldersSwappedDuringManyFileUndosNeverLeadOutside) {
  struct Round {
    const char* road;  // "restore" or "rollback"
    bool swapper_nobody;
    int place;  // 0 user, 1 application home, 2 another session's workspace
  };
  std::vector<Round> rounds{{"restore", false, 0}, {"rollback", false, 2}};
  if (::geteuid() == 0) {
    rounds.push_back({"restore", true, 1});
    rounds.push_back({"rollback", true, 0});
  }
  for (const Round& round : rounds) {
    UbMany m;
    ASSERT_FALSE(m.snapshot.empty());
    const fs::path place = std::vector<fs::path>{m.places.user, m.places.app_place, m.places.other_ws}[round.place];
    SCOPED_TRACE(fmt::format("{} while a swapper of {}'s points the folders at {}", round.road,
                             round.swapper_nobody ? "nobody" : "root", place.string()));
    if (round.swapper_nobody) {
      fs::permissions(m.root, fs::perms::others_exec, fs::perm_options::add);
      ::lchown(m.ws.c_str(), oxv::testing::kNobody, oxv::testing::kNobody);
      for (const auto& entry : fs::recursive_directory_iterator(m.ws))
        ::lchown(entry.path().c_str(), oxv::testing::kNobody, oxv::testing::kNobody);
    }
    const std::string refusal(std::string_view(round.road) == "restore" ? kRestoreLink : kRollbackLink);
    const auto before = m.places.stock();
    int done = 0, refused = 0;
    {
      oxv::testing::PathSwapper swapper(
          oxv::testing::swap_every_component(m.ws, m.ws / "zz" / "sub" / UbMany::name('f', 0, 0), place),
          std::chrono::milliseconds(1500), round.swapper_nobody);
      for (int b = UbMany::kBatches - 1; b >= 0; --b) {
        const std::string got = std::string_view(round.road) == "restore"
                                    ? ub_answer(ts::restore_paths_from_map(m.ws, m.batch_map(b)))
                                    : ub_answer(wb::rollback_workspace_for_session(m.sid, m.ws, static_cast<uint32_t>(b)));
        if (got == "ok") {
          ++done;
        } else {
          ++refused;
          // A refusal is the link refusal naming a path of the workspace.
          EXPECT_TRUE(got.starts_with(refusal + (m.ws / "zz").string())) << got;
        }
      }
      EXPECT_GT(swapper.stop(), 0u);
    }
    EXPECT_EQ(ub_changes(before, m.places.stock()), "") << done << " done, " << refused << " refused";
  }
}

}  // namespace
