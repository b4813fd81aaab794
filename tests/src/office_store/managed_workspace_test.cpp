// Managed workspaces: membership, comparable paths, sizes without following links, and removal.
#include "office_store/managed_workspace.h"

#include <gtest/gtest.h>

#include <fstream>

#include "office_store/project.h"
#include "office_store/services.h"
#include "office_store/session.h"
#include "office_store/store.h"
#include "support/temp_home.h"

namespace {

namespace fsys = std::filesystem;

// The parent folders are made first because an ofstream does not create them. The temporary stream
// closes at the end of its statement, so the full size is on disk when the function returns.
void mwt_write(const fsys::path& path, size_t bytes) {
  fsys::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// Restores the registered services when the test ends.
struct MwtServices {
  // Taken when the object is built, so it must be declared before the test registers services of
  // its own. The destructor also runs when a failed ASSERT leaves the test early.
  office_store::StoreServices saved = office_store::store_services();
  ~MwtServices() { office_store::set_store_services(saved); }
};

TEST(ManagedWorkspace, MembershipAndNames) {
  // Paths that do not exist compare as given.
  const fsys::path root = "/o/workspaces";
  // A member lies below the root, and its first component there is a valid workspace name; the
  // root itself is not one. Dot and empty components inside the path are refused, not resolved,
  // while one trailing slash is accepted. Whole components are compared, so "workspacesX" does not
  // pass for "workspaces".
  struct Case {
    std::string path;
    bool managed;
  } cases[] = {{"/o/workspaces/cws_m1_0001", true},
               {"/o/workspaces/cws_m1_0001/sub/a.txt", true},
               {"/o/workspaces/cws_m1_0001/", true},
               {"\\o\\workspaces\\cws_m1_0001", true},
               {"/o/workspaces", false},
               {"/o/workspaces/", false},
               {"/o/workspaces/other", false},
               {"/o/workspaces/cws_m1_0001/../x", false},
               {"/o/workspaces/cws_m1_0001/./x", false},
               {"/o/workspaces/cws_m1_0001//x", false},  // an empty component inside
               {"/o/workspacesX/cws_m1_0001", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(office_store::is_managed_workspace_under(root, c.path), c.managed) << c.path;
  // An empty root has no members, so an unset root cannot match every path.
  EXPECT_FALSE(office_store::is_managed_workspace_under("", "/o/workspaces/cws_a"));

  // The drive letter is lowered but the rest keeps its case. The long-path prefix is removed, its
  // UNC form becomes a leading "//", and the trailing slash is dropped except for "/" itself.
  EXPECT_EQ(office_store::comparable_path("C:/X/"), "c:/X");
  EXPECT_EQ(office_store::comparable_path("\\\\?\\C:\\X"), "c:/X");
  EXPECT_EQ(office_store::comparable_path("\\\\?\\UNC\\srv\\share"), "//srv/share");
  EXPECT_EQ(office_store::comparable_path("/"), "/");

  // At least one character must follow "cws_", and dots and spaces are refused. The whole name may
  // have 128 characters: 4 + 124 passes and 4 + 125 does not.
  struct Name {
    std::string name;
    bool ok;
  } names[] = {{"cws_a", true},          {"cws_", false},      {"cws_a.b", false}, {"cws_a b", false},
               {"xws_a", false},         {std::string("cws_") + std::string(124, 'a'), true},
               {std::string("cws_") + std::string(125, 'a'), false}};
  for (const auto& n : names) EXPECT_EQ(office_store::is_managed_workspace_name(n.name), n.ok) << n.name;

  // A path deeper inside a workspace is a member but not the workspace folder itself, so the
  // stricter lookup returns nothing for it.
  EXPECT_EQ(office_store::direct_managed_workspace_dir_under(root, "/o/workspaces/cws_a/b"), std::nullopt);
  EXPECT_EQ(office_store::direct_managed_workspace_dir_under(root, "/o/workspaces/cws_a"),
            fsys::path("/o/workspaces/cws_a"));
}

TEST(ManagedWorkspace, DirectFolderRefusesFilesAndLinks) {
  oxv::testing::TempHome home;
  const fsys::path root = home.root() / "workspaces";
  // This write also creates the root folder, which has to exist before the link is made in it.
  mwt_write(root / "cws_file", 1);
  fsys::create_directories(home.root() / "elsewhere");
  fsys::create_directory_symlink(home.root() / "elsewhere", root / "cws_link");
  fsys::create_directories(root / "cws_dir");
  EXPECT_EQ(office_store::direct_managed_workspace_dir_under(root, root / "cws_dir"), root / "cws_dir");
  EXPECT_EQ(office_store::direct_managed_workspace_dir_under(root, root / "cws_file"), std::nullopt);
  // The link resolves outside the root, so it is not even a member.
  EXPECT_EQ(office_store::direct_managed_workspace_dir_under(root, root / "cws_link"), std::nullopt);
}

TEST(ManagedWorkspace, SizeNeverFollowsLinks) {
  oxv::testing::TempHome home;
  const fsys::path dir = home.root() / "tree";
  mwt_write(dir / "a.bin", 100);
  mwt_write(dir / "sub" / "b.bin", 23);
  mwt_write(home.root() / "big.bin", 1 << 20);
  fsys::create_symlink(home.root() / "big.bin", dir / "link.bin");
  // This link leads back to a folder that contains the tree itself, so following it would walk in
  // circles and also count big.bin.
  fsys::create_directory_symlink(home.root(), dir / "loop");
  // 100 + 23 bytes from the two regular files; the links add nothing.
  EXPECT_EQ(office_store::dir_size_bytes(dir), 123u);
  EXPECT_EQ(office_store::dir_size_bytes(dir / "a.bin"), 100u);
  // A link given as the starting path counts as 0 as well, and so does a path that does not exist.
  EXPECT_EQ(office_store::dir_size_bytes(dir / "link.bin"), 0u);
  EXPECT_EQ(office_store::dir_size_bytes(dir / "missing"), 0u);
}

TEST(ManagedWorkspace, RemovalMeasuresRefusesAndRemoves) {
  oxv::testing::TempHome home;
  // Declared after the home, so the services are put back before the temporary home is destroyed.
  MwtServices restore;
  const fsys::path root = office_store::office_root();
  auto made = office_store::managed_workspace_new();
  ASSERT_TRUE(made) << made.error();
  const fsys::path folder = *made;
  EXPECT_TRUE(fsys::is_directory(folder));
  EXPECT_TRUE(office_store::is_managed_workspace(folder));
  mwt_write(folder / "deck.pptx", 1000);

  auto project = office_store::resolve_project(folder);
  ASSERT_TRUE(project) << project.error();
  const std::string pid = project->id;
  EXPECT_TRUE(pid.starts_with("path_"));
  mwt_write(root / "artifact_registry" / "records" / pid / "ses_x" / "r.json", 10);
  mwt_write(root / "artifact_registry" / "quarantine" / pid / "ses_x" / "q.bin", 20);
  // Read now because the removal below deletes the record, and its length is not a fixed number.
  const uint64_t record_size = fsys::file_size(office_store::project_path(pid));

  // A stored session naming the folder keeps it, even with another project id given.
  office_store::SessionInfo user;
  user.id = "ses_user";
  user.project_id = "other";
  // The trailing slash makes the stored text differ from the folder's path, and it must still be
  // recognised as the same workspace.
  user.workspace = folder.string() + "/";
  ASSERT_TRUE(office_store::write_record(office_store::session_info_path(user.id), user));
  // The last argument chooses between measuring (true) and removing (false). A workspace in use
  // gives no size in either mode.
  EXPECT_EQ(office_store::remove_managed_workspace(root, "", folder, true), std::nullopt);
  // ... and so does one that names only its project.
  user.workspace = "/somewhere/else";
  user.project_id = pid;
  ASSERT_TRUE(office_store::write_record(office_store::session_info_path(user.id), user));
  EXPECT_EQ(office_store::remove_managed_workspace(root, "", folder, false), std::nullopt);
  // The session has to go first, or the next refusal could come from it instead of from the
  // running project.
  ASSERT_TRUE(fsys::remove(office_store::session_info_path(user.id)));

  // A running project keeps it too.
  office_store::StoreServices services;
  services.is_project_running_anywhere = [&](std::string_view id) { return id == pid; };
  office_store::set_store_services(services);
  // The id is passed with spaces around it, while the callback answers true for the exact id
  // alone.
  EXPECT_EQ(office_store::remove_managed_workspace(root, " " + pid + " ", folder, true), std::nullopt);

  std::vector<std::string> metadata_removed;
  // With no callback set, no project counts as running, and the removal can go ahead.
  services.is_project_running_anywhere = nullptr;
  // The 5 bytes stand for purged snapshots. They appear in the result of the real removal but not
  // in the measurement, since measuring purges nothing.
  services.purge_workspace_snapshots_in_root = [](const fsys::path&, const fsys::path&) { return uint64_t{5}; };
  services.project_remove_metadata = [&](const fsys::path& app_home, std::string_view id) -> oxv::Status {
    EXPECT_EQ(app_home, root.parent_path());
    metadata_removed.emplace_back(id);
    return {};
  };
  office_store::set_store_services(services);

  // The deck, the project record, and the project's registry and quarantine files.
  const uint64_t measured = 1000 + record_size + 10 + 20;
  EXPECT_EQ(office_store::remove_managed_workspace(root, "", folder, true), measured);
  // Measuring leaves the folder in place and does not call the metadata callback.
  EXPECT_TRUE(fsys::exists(folder));
  EXPECT_TRUE(metadata_removed.empty());

  // The real run returns the measured bytes plus the purged ones, and takes the project record and
  // both registry folders along with the workspace.
  EXPECT_EQ(office_store::remove_managed_workspace(root, "", folder, false), measured + 5);
  EXPECT_FALSE(fsys::exists(folder));
  EXPECT_FALSE(fsys::exists(office_store::project_path(pid)));
  EXPECT_FALSE(fsys::exists(root / "artifact_registry" / "records" / pid));
  EXPECT_FALSE(fsys::exists(root / "artifact_registry" / "quarantine" / pid));
  // The metadata callback ran exactly once, with the id derived from the folder, as the id
  // argument was empty.
  EXPECT_EQ(metadata_removed, std::vector<std::string>{pid});

  // A plain folder of the user is never a managed workspace.
  fsys::create_directories(home.root() / "user");
  EXPECT_EQ(office_store::remove_managed_workspace(root, "", home.root() / "user", false), std::nullopt);
  EXPECT_TRUE(fsys::exists(home.root() / "user"));
}

}  // namespace
