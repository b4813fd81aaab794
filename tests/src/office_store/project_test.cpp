// Projects: identity from real git repositories and plain folders, and every project operation.
#include "office_store/project.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/process.h"
#include "common/settings.h"
#include "common/text.h"
#include "office_store/managed_workspace.h"
#include "office_store/session.h"
#include "support/git_repo.h"
#include "support/temp_home.h"

namespace {

namespace fsys = std::filesystem;
using office_store::ProjectInfo;

// Without a commit the folder is a valid repository that has no root commit to take an identity
// from.
fsys::path pjt_repo(const fsys::path& dir, bool with_commit) {
  fsys::create_directories(dir);
  oxv::testing::run_git(dir, {"init", "-q"});
  if (with_commit) {
    // The stream is a temporary and closes at the end of the statement, so git add sees the
    // complete file.
    std::ofstream(dir / "a.txt") << "a";
    oxv::testing::run_git(dir, {"add", "a.txt"});
    oxv::testing::run_git(dir, {"commit", "-q", "-m", "first"});
  }
  return dir;
}

TEST(OfficeProject, IdentityFromGitHistoryOrPath) {
  oxv::testing::TempHome home;
  const fsys::path repo = pjt_repo(home.root() / "repo", true);
  // Lists commits without parents, which is the first commit of this history. Git ends its output
  // with a newline, so it has to be trimmed before its length is checked.
  const std::string root_commit(oxv::text::trim(oxv::testing::run_git(repo, {"rev-list", "--max-parents=0", "HEAD"})));
  ASSERT_EQ(root_commit.size(), 40u);

  auto attached = office_store::office_project_attach(" " + repo.string() + " ");
  ASSERT_TRUE(attached) << attached.error();
  // The id is the prefix plus the first 16 of the 40 digits. As it depends on the history and not
  // on the location, any folder inside the repository leads to the same project.
  EXPECT_EQ(attached->id, "git_" + root_commit.substr(0, 16));
  EXPECT_EQ(attached->vcs, "git");
  EXPECT_EQ(attached->title, "repo");
  EXPECT_EQ(attached->schema_version, "1.0.0");

  // A folder inside the repository shares its project, which moves there.
  fsys::create_directories(repo / "sub");
  auto inner = office_store::office_project_attach((repo / "sub").string());
  EXPECT_EQ(inner->id, attached->id);
  EXPECT_EQ(inner->worktree, (repo / "sub").string());
  // Only the worktree follows the new folder; the title from the first attach stays and does not
  // become "sub".
  EXPECT_EQ(inner->title, "repo");

  const fsys::path empty_repo = pjt_repo(home.root() / "fresh", false);
  auto fresh = office_store::office_project_attach(empty_repo.string());
  // No commit means no root commit, so the identity falls back to the path and vcs says "path",
  // although a .git folder exists.
  EXPECT_EQ(fresh->id, office_store::path_project_id(empty_repo));
  EXPECT_EQ(fresh->vcs, "path");

  fsys::create_directories(home.root() / "plain");
  auto plain = office_store::office_project_attach((home.root() / "plain").string());
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->id.starts_with("path_"));
  // Five characters for "path_" and 16 for the rest.
  EXPECT_EQ(plain->id.size(), 21u);
  // The title and the archived flag are changed first to show that attaching the same folder again
  // finds the stored record and keeps both, along with the creation time.
  ASSERT_TRUE(office_store::office_project_rename(plain->id, "Mine"));
  ASSERT_TRUE(office_store::office_project_set_archived(plain->id, true));
  auto again = office_store::office_project_attach((home.root() / "plain").string());
  EXPECT_EQ(again->id, plain->id);
  EXPECT_EQ(again->title, "Mine");
  EXPECT_TRUE(again->archived);
  // Not strictly greater, because both calls can fall within the same tick of the clock.
  EXPECT_GE(again->time.updated, plain->time.updated);
  EXPECT_EQ(again->time.created, plain->time.created);

  // A link resolves to its target's identity.
  fsys::create_directory_symlink(home.root() / "plain", home.root() / "alias");
  EXPECT_EQ(office_store::office_project_attach((home.root() / "alias").string())->id, plain->id);
}

TEST(OfficeProject, WithoutGitEveryFolderGetsAPathIdentity) {
  oxv::testing::TempHome home;
  // This repository has a commit and would get a git identity; only the missing program explains
  // the path identity below.
  const fsys::path repo = pjt_repo(home.root() / "repo", true);
  oxv::settings::ScopedOverrides env;
  env.set("PATH", (home.root() / "no-programs").string());
  auto project = office_store::office_project_attach(repo.string());
  ASSERT_TRUE(project) << project.error();
  // The expected id is built from the resolved folder, since the temporary home may itself lie
  // behind a symbolic link.
  EXPECT_EQ(project->id, office_store::path_project_id(fsys::canonical(repo)));
  EXPECT_EQ(project->vcs, "path");
}

// Stand-ins for git: a real program on PATH that fails, prints nothing, or never ends.
TEST(OfficeProject, FailingOrHangingGitGivesThePathIdentity) {
  oxv::testing::TempHome home;
  const fsys::path repo = pjt_repo(home.root() / "repo", true);
  const fsys::path bin = home.root() / "fake-bin";
  fsys::create_directories(bin);
  oxv::settings::ScopedOverrides env;
  env.set("PATH", bin.string());
  // The second script succeeds but prints only blanks, which must not become an empty id. The
  // third runs far longer than a caller could wait, so the lookup has to give up by itself. exec
  // puts sleep in the shell's place, so ending that one process ends it all, and its full path is
  // needed because PATH holds only the fake folder.
  struct Case {
    const char* name;
    const char* script;
  } cases[] = {{"fails", "#!/bin/sh\necho fatal >&2\nexit 128\n"},
               {"prints nothing", "#!/bin/sh\necho '   '\nexit 0\n"},
               {"hangs", "#!/bin/sh\nexec /bin/sleep 600\n"}};
  for (const auto& c : cases) {
    {
      // The inner scope closes the stream before the script is run: Linux refuses to execute a
      // file that is still open for writing.
      std::ofstream script(bin / "git", std::ios::trunc);
      script << c.script;
    }
    // A newly written file has no execute permission, and without it the script could not stand in
    // for git.
    fsys::permissions(bin / "git", fsys::perms::owner_all);
    const auto identity = office_store::project_identity(fsys::canonical(repo));
    EXPECT_EQ(identity.vcs, "path") << c.name;
    EXPECT_EQ(identity.id, office_store::path_project_id(fsys::canonical(repo))) << c.name;
  }
  // A git that answers is taken at its word: the first line, trimmed, cut to 16 characters.
  {
    std::ofstream script(bin / "git", std::ios::trunc);
    script << "#!/bin/sh\necho '  0123456789abcdefXYZ  '\necho second\n";
  }
  EXPECT_EQ(office_store::project_identity(repo).id, "git_0123456789abcdef");
}

TEST(OfficeProject, CreateChecksParentAndName) {
  oxv::testing::TempHome home;
  const fsys::path parent = home.root() / "parent";
  fsys::create_directories(parent);
  // A plain file that serves twice below: as a parent that is not a directory and as a name
  // already in use.
  std::ofstream(parent / "taken") << "x";

  // Both arguments are trimmed, so the folder on disk is "Report" without blanks.
  auto made = office_store::office_project_create(" " + parent.string() + " ", "  Report ");
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(fsys::is_directory(parent / "Report"));
  EXPECT_EQ(made->title, "Report");
  EXPECT_EQ(office_store::office_project_get(made->id)->title, "Report");

  const std::string name120(120, 'n');
  const std::string accented120 = [] {
    std::string s;
    for (int i = 0; i < 120; ++i) s += "é";  // 120 characters, 240 bytes: within a file name's limit
    return s;
  }();
  EXPECT_TRUE(office_store::office_project_create(parent.string(), name120));
  // The limit of 120 counts characters. In bytes this name has twice as many and would be refused.
  EXPECT_TRUE(office_store::office_project_create(parent.string(), accented120));

  // The last row relies on the folder made above. The name with a zero byte needs its explicit
  // length, or it would end after "a". Here 121 characters give the error for invalid characters,
  // while renaming has a message of its own for length.
  struct Case {
    std::string parent;
    std::string name;
    std::string error;
  } cases[] = {{(parent / "missing").string(), "x", "parent folder does not exist or is not a directory"},
               {(parent / "taken").string(), "x", "parent folder does not exist or is not a directory"},
               {"", "x", "parent folder does not exist or is not a directory"},
               {parent.string(), "  ", "project name is required"},
               {parent.string(), ".", "project name is required"},
               {parent.string(), "..", "project name is required"},
               {parent.string(), "a/b", "project name contains invalid characters"},
               {parent.string(), "a\\b", "project name contains invalid characters"},
               {parent.string(), std::string("a\0b", 3), "project name contains invalid characters"},
               {parent.string(), std::string(121, 'n'), "project name contains invalid characters"},
               {parent.string(), "taken", "a file or folder with this name already exists"},
               {parent.string(), "Report", "a file or folder with this name already exists"}};
  for (const auto& c : cases) {
    auto result = office_store::office_project_create(c.parent, c.name);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
  // The refused "a/b" must not have created its first part on the way.
  EXPECT_FALSE(fsys::exists(parent / "a"));
}

TEST(OfficeProject, GetRenameArchiveRefuseBadInput) {
  oxv::testing::TempHome home;
  fsys::create_directories(home.root() / "p");
  auto project = office_store::office_project_attach((home.root() / "p").string());
  ASSERT_TRUE(project);
  const std::string id = project->id;

  // 120 characters is the longest title accepted, and the next line goes one over.
  EXPECT_EQ(office_store::office_project_rename(id, std::string(120, 't'))->title, std::string(120, 't'));
  EXPECT_EQ(office_store::office_project_rename(id, std::string(121, 't')).error(), "project name is too long");
  EXPECT_EQ(office_store::office_project_rename(id, " ").error(), "project name is required");
  EXPECT_EQ(office_store::office_project_rename(id, " New ")->title, "New");
  EXPECT_TRUE(office_store::office_project_set_archived(id, true)->archived);
  EXPECT_FALSE(office_store::office_project_set_archived(id, false)->archived);
  EXPECT_EQ(office_store::office_project_get(id)->title, "New");

  // Ids become file names, so all four operations check the form before they look anything up:
  // these give "invalid project_id" and not "not_found". The long one has 129 characters.
  for (const std::string& bad : std::vector<std::string>{"", "../x", "/etc/passwd", std::string(129, 'a'), std::string("a\0b", 3), "a b"}) {
    EXPECT_EQ(office_store::office_project_get(bad).error(), "invalid project_id");
    EXPECT_EQ(office_store::office_project_rename(bad, "x").error(), "invalid project_id");
    EXPECT_EQ(office_store::office_project_set_archived(bad, true).error(), "invalid project_id");
    EXPECT_EQ(office_store::office_project_remove(bad).error(), "invalid project_id");
  }
  EXPECT_EQ(office_store::office_project_get("path_missing").error(), "not_found");
  EXPECT_EQ(office_store::office_project_rename("path_missing", "x").error(), "not_found");
  EXPECT_EQ(office_store::office_project_attach(" ").error(), "project folder is required");
  EXPECT_EQ(office_store::office_project_attach((home.root() / "none").string()).error(),
            "project folder does not exist or is not a directory");
}

TEST(OfficeProject, ListHidesManagedWorkspacesAndSkipsCorruptRecords) {
  oxv::testing::TempHome home;
  for (const char* name : {"a", "b", "c"}) fsys::create_directories(home.root() / name);
  auto a = office_store::office_project_attach((home.root() / "a").string());
  auto b = office_store::office_project_attach((home.root() / "b").string());
  auto c = office_store::office_project_attach((home.root() / "c").string());
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(office_store::office_project_set_archived(b->id, true));
  // Fixed times, so the order does not hang on the clock's resolution.
  uint64_t updated = 100;
  // Gives c, b and a the times 100, 101 and 102, so a list with the latest first starts with a.
  // Writing the records directly keeps the store from putting in its own time.
  for (const auto* p : {&*c, &*b, &*a}) {
    auto stored = office_store::office_project_get(p->id);
    stored->time.updated = updated++;
    ASSERT_TRUE(office_store::write_record(office_store::project_path(p->id), *stored));
  }
  // A session created without a folder gets a managed workspace, and the project behind it must
  // not show up in the list.
  auto managed = office_store::office_session_create_for_agent(std::nullopt, std::nullopt, "agent", false, false, "g");
  ASSERT_TRUE(managed);

  // A record with only an id and times is still a valid project. Its update time of 1 puts it
  // last.
  ProjectInfo blank;
  blank.id = "path_blank";
  blank.time = {1, 1};
  ASSERT_TRUE(office_store::write_record(office_store::project_path(blank.id), blank));
  std::ofstream(office_store::project_path("path_corrupt")) << "{\"id\": ";

  auto list = office_store::office_projects();
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> ids;
  for (const auto& p : *list) ids.push_back(p.id);
  // The archived b keeps its place: archiving does not hide a project here. The corrupt record is
  // skipped without failing the list.
  EXPECT_EQ(ids, (std::vector<std::string>{a->id, b->id, c->id, "path_blank"}));

  // The corrupt record is replaced when its folder is resolved again.
  const std::string corrupt_path = office_store::project_path(c->id);
  std::ofstream(corrupt_path, std::ios::trunc) << "{";
  auto again = office_store::office_project_attach((home.root() / "c").string());
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(office_store::office_project_get(c->id));
}

TEST(OfficeProject, RemoveDeletesSessionsButNeverTheFolder) {
  oxv::testing::TempHome home;
  const fsys::path folder = home.root() / "keep";
  fsys::create_directories(folder);
  std::ofstream(folder / "file.txt") << "mine";
  // Two sessions in the same folder share one project, while the third belongs to another and has
  // to survive the removal.
  auto s1 = office_store::office_session_create_for_agent(folder.string(), std::nullopt, "agent", false, false, "g");
  auto s2 = office_store::office_session_create_for_agent(folder.string(), std::nullopt, "agent", false, false, "g");
  auto other = office_store::office_session_create_for_agent(std::nullopt, std::nullopt, "agent", false, false, "g");
  ASSERT_TRUE(s1 && s2 && other);

  ASSERT_TRUE(office_store::office_project_remove(s1->project_id));
  EXPECT_EQ(office_store::office_session_get(s1->id).error(), "not_found");
  EXPECT_EQ(office_store::office_session_get(s2->id).error(), "not_found");
  EXPECT_TRUE(office_store::office_session_get(other->id));
  EXPECT_EQ(office_store::office_project_get(s1->project_id).error(), "not_found");
  // Removal concerns the store's own records; the user's folder and its contents stay as they are.
  EXPECT_TRUE(fsys::exists(folder / "file.txt"));

  // A project without a record still loses its sessions.
  auto s3 = office_store::office_session_create_for_agent(folder.string(), std::nullopt, "agent", false, false, "g");
  ASSERT_TRUE(s3);
  // Deletes only the project's record, leaving its session behind. Removal must therefore find
  // sessions by project id and not stop when the record is absent.
  fsys::remove(office_store::project_path(s3->project_id));
  EXPECT_TRUE(office_store::office_project_remove(s3->project_id));
  EXPECT_EQ(office_store::office_session_get(s3->id).error(), "not_found");
  // Removing a project that has neither a record nor sessions is a success, whereas get and rename
  // answer "not_found" for an unknown id.
  EXPECT_TRUE(office_store::office_project_remove("path_never_existed"));
}

}  // namespace
