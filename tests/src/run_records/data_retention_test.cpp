// The retention sweep over a tree the test builds with set modification times: previews and scratch
// folders, journals of existing and deleted sessions with expired entries, 600 MiB of referenced blobs
// (sparse files), deck snapshots and orphan workspaces. A dry run reports exactly what the sweep then
// removes and changes nothing; links are never followed.
#include "run_records/data_retention.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "common/clock.h"
#include "common/settings.h"
#include "office_store/managed_workspace.h"
#include "office_store/project.h"
#include "office_store/session.h"
#include "office_store/store.h"
#include "run_records/workspace_backup.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace dr = run_records::data_retention;
namespace wb = run_records::workspace_backup;
namespace fs = std::filesystem;
using oxv::Json;

constexpr uint64_t kDay = 86400;
constexpr uint64_t kMiB = 1u << 20;

void set_age(const fs::path& path, uint64_t seconds_ago) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

void write_aged(const fs::path& path, std::string_view bytes, uint64_t seconds_ago) {
  oxv::testing::write_file(path, bytes);
  set_age(path, seconds_ago);
}

// A blob of `size` bytes that takes no disk space.
void sparse_blob(const std::string& digest, uint64_t size, uint64_t seconds_ago) {
  const fs::path path = wb::blob_path(digest);
  fs::create_directories(path.parent_path());
  oxv::testing::write_file(path, "");
  fs::resize_file(path, size);
  set_age(path, seconds_ago);
}

std::string digest(char c) { return std::string(64, c); }

void session_record(const std::string& id, const std::string& workspace = {}) {
  office_store::SessionInfo info;
  info.id = id;
  info.workspace = workspace;
  oxv::testing::write_file(office_store::session_info_path(id), oxv::json::pretty(oxv::encode(info)));
}

wb::BackupEntry entry(const std::string& session, uint64_t age_ms, std::optional<std::string> blob) {
  wb::BackupEntry e;
  e.entry_id = "bk_" + std::to_string(age_ms) + blob.value_or("-").substr(0, 1);
  e.session_id = session;
  e.timestamp_ms = age_ms == 0 ? 0 : oxv::clock::now_ms() - age_ms;
  e.tool_name = "write";
  e.target_path = "/w/a.txt";
  e.blob_sha256 = std::move(blob);
  return e;
}

// Every path below `root` with its size and modification time, links as links.
std::map<std::string, std::string> tree_state(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto status = it->symlink_status();
    std::string what = fs::is_symlink(status) ? "link" : fs::is_directory(status) ? "dir" : std::to_string(it->file_size());
    if (!fs::is_symlink(status)) what += "@" + std::to_string(fs::last_write_time(it->path()).time_since_epoch().count());
    out[it->path().string()] = what;
  }
  return out;
}

struct RetentionTree {
  oxv::testing::TempHome home;
  fs::path temp = home.root() / "private-tmp";
  fs::path office = office_store::office_root();
  fs::path outside = home.root() / "outside";

  RetentionTree() {
    // Previews: one expired, one whose folder is old but holds a fresh file, a link to an old folder.
    write_aged(outside / "keep.txt", "mine", 30 * kDay);
    set_age(outside, 30 * kDay);
    const fs::path previews = temp / "oxvantis-office-preview";
    write_aged(previews / "old" / "page1.png", std::string(1000, 'p'), 2 * kDay);
    set_age(previews / "old", 2 * kDay);
    write_aged(previews / "busy" / "page1.png", "p", 600);
    set_age(previews / "busy", 5 * kDay);
    fs::create_symlink(outside, previews / "linked");
    // Scratch folders: only the named ones, by their own time-to-live.
    write_aged(temp / "oxvantis-required-qa-1" / "x", "qa", kDay);
    set_age(temp / "oxvantis-required-qa-1", kDay);
    write_aged(temp / "oxvantis-quillmark-inline-2" / "x", "q", 3600);
    write_aged(temp / "someone-else" / "x", "s", 10 * kDay);

    // Journals: a live session with an expired, a fresh and an undated entry; a deleted session.
    session_record("ses_live");
    EXPECT_TRUE(wb::write_session_journal(
        "ses_live", {entry("ses_live", 8 * kDay * 1000, digest('a')), entry("ses_live", 1000, digest('1')),
                     entry("ses_live", 0, digest('2')), entry("ses_live", 2000, digest('3'))}));
    session_record("ses_more");
    EXPECT_TRUE(wb::write_session_journal(
        "ses_more", {entry("ses_more", 1000, digest('4')), entry("ses_more", 1000, digest('5')),
                     entry("ses_more", 1000, digest('6'))}));
    EXPECT_TRUE(wb::write_session_journal("ses_gone", {entry("ses_gone", 1000, digest('d'))}));
    // Blobs: six referenced ones of 100 MiB, oldest first by digest, and three nobody needs.
    for (int i = 1; i <= 6; ++i) sparse_blob(digest(static_cast<char>('0' + i)), 100 * kMiB, (10 - i) * 3600);
    sparse_blob(digest('a'), 10, 60);
    sparse_blob(digest('d'), 20, 60);
    sparse_blob(digest('e'), 30, 60);

    // Snapshots: eight old ones of a live session, one referenced; a deleted session's folder.
    session_record("ses_deck");
    const fs::path deck = office / "artifact" / "ses_deck";
    oxv::testing::write_file(deck / "active.json", R"({"history":[{"snapshot_revision":" s7 "}]})");
    for (int i = 1; i <= 8; ++i) {
      write_aged(deck / "snapshots" / ("s" + std::to_string(i) + ".pptx"), std::string(100, 's'), 8 * kDay + i * 60);
    }
    write_aged(office / "artifact" / "ses_old" / "snapshots" / "r1.pptx", std::string(50, 'r'), 60);

    // Managed workspaces: one of a project record, one nobody refers to, one a session uses, and one just
    // made whose record is not written yet.
    const fs::path managed = office_store::managed_workspaces_root();
    write_aged(managed / "cws_proj" / "sub" / "f.txt", std::string(70, 'w'), 2 * kDay);
    set_age(managed / "cws_proj" / "sub", 2 * kDay);
    set_age(managed / "cws_proj", 2 * kDay);
    write_aged(managed / "cws_orphan" / "f.txt", std::string(30, 'w'), 2 * kDay);
    set_age(managed / "cws_orphan", 2 * kDay);
    oxv::testing::write_file(managed / "cws_used" / "f.txt", "u");
    oxv::testing::write_file(managed / "cws_fresh" / "f.txt", "new");
    session_record("ses_ws", (managed / "cws_used").string());
    office_store::ProjectInfo project;
    project.id = "prj_managed";
    project.worktree = (managed / "cws_proj" / "sub").string();
    oxv::testing::write_file(office / "project" / "prj_managed.json", oxv::json::pretty(oxv::encode(project)));
  }

  oxv::Result<dr::DataRetentionSweepReport> sweep(bool dry_run) {
    return dr::sweep_with_roots(temp, office, dr::DataRetentionPolicy::defaults(), dry_run);
  }
};

TEST(DataRetention, DryRunReportsExactlyWhatTheSweepRemoves) {
  RetentionTree t;
  const auto before = tree_state(t.home.root());
  auto dry = t.sweep(true);
  ASSERT_TRUE(dry) << dry.error();
  EXPECT_EQ(tree_state(t.home.root()), before) << "a dry run changes nothing";

  auto real = t.sweep(false);
  ASSERT_TRUE(real) << real.error();
  EXPECT_TRUE(dry->dry_run);
  EXPECT_FALSE(real->dry_run);
  auto same = *dry;
  same.dry_run = false;
  EXPECT_EQ(same, *real) << dry->to_json() << "\n" << real->to_json();

  EXPECT_EQ(oxv::json::compact(real->to_json()),
            oxv::json::compact(Json{{"dry_run", false},
                                    {"preview_dirs_removed", 1},
                                    {"qa_temp_dirs_removed", 1},
                                    {"orphan_journals_removed", 1},
                                    {"expired_journal_entries_pruned", 1},
                                    {"cas_blobs_removed", 4},
                                    {"intermediate_snapshots_removed", 3},
                                    {"orphan_workspaces_removed", 2},
                                    {"bytes_reclaimed", real->bytes_reclaimed}}));
  EXPECT_GE(real->bytes_reclaimed, 100 * kMiB + 1000 + 60 + 200 + 50 + 100);

  // What stayed: fresh previews, the linked folder's target, referenced blobs within the cap.
  EXPECT_FALSE(fs::exists(t.temp / "oxvantis-office-preview" / "old"));
  EXPECT_TRUE(fs::exists(t.temp / "oxvantis-office-preview" / "busy"));
  EXPECT_TRUE(fs::is_symlink(t.temp / "oxvantis-office-preview" / "linked"));
  EXPECT_TRUE(fs::exists(t.outside / "keep.txt"));
  EXPECT_FALSE(fs::exists(t.temp / "oxvantis-required-qa-1"));
  EXPECT_TRUE(fs::exists(t.temp / "oxvantis-quillmark-inline-2"));
  EXPECT_TRUE(fs::exists(t.temp / "someone-else"));
  for (char gone : {'a', 'd', 'e', '1'}) EXPECT_FALSE(fs::exists(wb::blob_path(digest(gone)))) << gone;
  for (char kept : {'2', '3', '4', '5', '6'}) EXPECT_TRUE(fs::exists(wb::blob_path(digest(kept)))) << kept;

  // The expired entry and the one of the evicted blob left the journal; the deleted session's went.
  std::vector<std::optional<std::string>> blobs;
  for (const auto& e : wb::read_session_journal("ses_live")) blobs.push_back(e.blob_sha256);
  EXPECT_EQ(blobs, (std::vector<std::optional<std::string>>{digest('2'), digest('3')}));
  EXPECT_FALSE(fs::exists(*office_store::backup_journal::session_journal_path("ses_gone")));

  const fs::path snapshots = t.office / "artifact" / "ses_deck" / "snapshots";
  for (int i = 1; i <= 8; ++i) {
    EXPECT_EQ(fs::exists(snapshots / ("s" + std::to_string(i) + ".pptx")), i != 6 && i != 8) << i;
  }
  EXPECT_FALSE(fs::exists(t.office / "artifact" / "ses_old"));
  const fs::path managed = office_store::managed_workspaces_root();
  EXPECT_FALSE(fs::exists(managed / "cws_proj"));
  EXPECT_FALSE(fs::exists(managed / "cws_orphan"));
  EXPECT_TRUE(fs::exists(managed / "cws_used"));
  EXPECT_TRUE(fs::exists(managed / "cws_fresh")) << "a workspace touched within the hour is not an orphan yet";

  // A second sweep finds nothing more.
  auto again = t.sweep(false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes_reclaimed, 0u) << again->to_json();
}

TEST(DataRetention, PreviewTimeToLiveSettingAndForeignLinks) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_PREVIEW_TTL_SECS", " 0 ");
  EXPECT_EQ(dr::DataRetentionPolicy::defaults().preview_ttl_secs, 0u);
  env.set("OXVANTIS_PREVIEW_TTL_SECS", "soon");
  EXPECT_EQ(dr::DataRetentionPolicy::defaults().preview_ttl_secs, 86400u);

  // A preview folder that is a link to a folder of the user: nothing in it is touched.
  env.set("OXVANTIS_PREVIEW_TTL_SECS", "0");
  const fs::path victim = home.root() / "documents";
  write_aged(victim / "old.txt", "precious", 30 * kDay);
  const fs::path shared_tmp = home.root() / "shared-tmp";
  fs::create_directories(shared_tmp);
  fs::create_symlink(victim, shared_tmp / "oxvantis-office-preview");
  write_aged(home.root() / "p" / "oxvantis-office-preview" / "fresh" / "x", "x", 0);
  auto report = dr::sweep_with_roots(shared_tmp, office_store::office_root(), dr::DataRetentionPolicy::defaults(), false);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->preview_dirs_removed, 0u);
  EXPECT_TRUE(fs::exists(victim / "old.txt"));

  // With a time-to-live of 0 every preview with a known time goes.
  report = dr::sweep_with_roots(home.root() / "p", office_store::office_root(), dr::DataRetentionPolicy::defaults(), false);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->preview_dirs_removed, 1u);
}

TEST(DataRetention, LocalCachesUseThePrivateTemporaryFolder) {
  oxv::testing::TempHome home;
  auto temp = oxv::fs::private_temp_dir();
  ASSERT_TRUE(temp) << temp.error();
  write_aged(*temp / "oxvantis-required-qa-x" / "f", "f", 2 * kDay);
  set_age(*temp / "oxvantis-required-qa-x", 2 * kDay);
  auto report = dr::sweep_local_caches(false);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->qa_temp_dirs_removed, 1u);
  EXPECT_FALSE(fs::exists(*temp / "oxvantis-required-qa-x"));
}

}  // namespace
