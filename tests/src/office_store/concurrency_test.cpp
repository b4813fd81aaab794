// Many threads creating, changing and deleting sessions and projects at once: every record file that
// remains must be whole and parseable, and no temporary file may be left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "common/json.h"
#include "office_store/project.h"
#include "office_store/session.h"
#include "support/temp_home.h"

namespace {

namespace fsys = std::filesystem;

TEST(OfficeStoreConcurrency, RecordsStayWholeUnderParallelChanges) {
  oxv::testing::TempHome home;
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::vector<fsys::path> folders;
  for (int i = 0; i < 4; ++i) {
    folders.push_back(home.root() / ("shared" + std::to_string(i)));
    fsys::create_directories(folders.back());
  }
  auto shared = office_store::office_session_create_for_agent(folders[0].string(), std::nullopt, "agent", false, false,
                                                              "com.oxvantis.agent.general");
  ASSERT_TRUE(shared) << shared.error();

  // Workers only count failures, and the main thread checks the total once after joining, so the
  // counter has to be atomic.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop variable changes while workers run. Everything
    // else is shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // With eight threads and four folders, threads 0 and 4 pick the same folder in the same
        // round, so changes to one project really do overlap.
        const fsys::path& folder = folders[(t + r) % folders.size()];
        auto session = office_store::office_session_create_for_agent(
            r % 3 == 0 ? std::nullopt : std::optional<std::string>(folder.string()), "t", "agent", r % 2 == 0, false,
            "com.oxvantis.agent.general");
        if (!session) {
          ++failures;
          // Without a session there is no id or project to work on below, so the round ends here.
          continue;
        }
        // Everyone also works on one shared session and on the shared projects.
        if (!office_store::office_session_rename(shared->id, "round " + std::to_string(r))) ++failures;
        if (!office_store::office_session_set_mode(shared->id, "codex", t % 2 == 0, std::nullopt)) ++failures;
        if (!office_store::office_project_rename(session->project_id, "p" + std::to_string(t))) ++failures;
        if (!office_store::office_project_attach(folder.string())) ++failures;
        (void)office_store::office_sessions(std::nullopt);
        (void)office_store::office_projects();
        // Odd rounds delete what they created: 12 of 25 per thread, rounds 1 to 23.
        if (r % 2 == 1 && !office_store::office_session_delete(session->id)) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  size_t records = 0;
  for (const auto& entry : fsys::recursive_directory_iterator(office_store::office_root())) {
    if (!entry.is_regular_file()) continue;
    const fsys::path& path = entry.path();
    // A leftover temporary file would mean that a write never reached its final name.
    EXPECT_NE(path.extension(), ".tmp") << path;
    if (path.extension() != ".json") continue;
    std::ifstream in(path, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    EXPECT_TRUE(oxv::json::parse(bytes)) << path << ": " << bytes;
    ++records;
  }
  // Without this, a walk that found no records would pass the test with nothing checked.
  EXPECT_GT(records, 0u);

  auto sessions = office_store::office_sessions(std::nullopt);
  ASSERT_TRUE(sessions);
  // Half the created sessions were deleted (rounded), plus the shared one.
  const size_t odd_rounds = kRounds / 2;
  // Each thread keeps 13 sessions, so 8 times 13 plus the shared one gives 105. A lost or revived
  // session changes the count.
  EXPECT_EQ(sessions->size(), static_cast<size_t>(kThreads) * (kRounds - odd_rounds) + 1);
  auto final_shared = office_store::office_session_get(shared->id);
  ASSERT_TRUE(final_shared);
  // Every thread sets the same mode, so its final value is known. The last rename can come from
  // any thread, so only the title's prefix is certain.
  EXPECT_EQ(final_shared->mode, "codex");
  EXPECT_TRUE(final_shared->title.starts_with("round "));
}

}  // namespace
