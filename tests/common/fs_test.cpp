/*
 * Exercises the oxv::fs helpers on a real file system: atomic replacement, capped and regular-file
 * reads, removal that does not follow links, path arithmetic, private temp folders with one area
 * per process, and file locks. A typical test builds a tree in a TempHome with plain standard
 * calls, runs one helper, then checks the disk through fs_test_get, fs_test_mode and
 * fs_test_leftovers. The crash and concurrency tests store numbered records, so that
 * fs_test_whole_record can tell a whole file from a torn one. Work that would disturb the test
 * process, such as lowered limits, dropped rights, bind mounts or a rival lock holder, happens in
 * a child or a mount namespace and comes back as text or an exit status.
 */
#include "common/file_lock.h"
#include "common/fs.h"
#include "common/json.h"
#include "support/atomic_record.h"
#include "support/mount_namespace.h"
#include "support/unprivileged.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "support/temp_home.h"

namespace {

namespace stdfs = std::filesystem;
using oxv::fs::WriteOptions;
using oxv::fs::WriteStage;

// The bytes depend on the number alone, so a reader that knows only the number can rebuild the
// record and compare.
std::string fs_test_record(uint64_t seq) { return oxv::testing::atomic_test_record(seq); }

// The sequence number of `bytes` when they are exactly one whole record.
std::optional<uint64_t> fs_test_whole_record(const std::string& bytes) {
  // The text before the number must match a record's opening exactly. If the layout of
  // atomic_test_record changes, this has to change with it, or every record would count as torn.
  static constexpr std::string_view kHead = "{\n  \"seq\": ";
  if (bytes.compare(0, kHead.size(), kHead) != 0) return std::nullopt;
  // Collects the digits after the head, at most 20, the length of the largest uint64_t
  // (18446744073709551615). Any digits beyond that stay out of the number, and the comparison
  // below then rejects the bytes.
  size_t end = kHead.size();
  while (end < bytes.size() && end < kHead.size() + 20 && bytes[end] >= '0' && bytes[end] <= '9') ++end;
  if (end == kHead.size()) return std::nullopt;
  const uint64_t seq = std::stoull(bytes.substr(kHead.size(), end - kHead.size()));
  // Rebuilding the record and comparing all of it catches a cut tail, bytes left over from a
  // longer record and a mix of two records, each of which could still begin with a good number.
  if (bytes != fs_test_record(seq)) return std::nullopt;
  // The bytes must also be JSON that the project's own parser reads back to the same number, so a
  // whole record is one a real reader could use.
  auto parsed = oxv::json::parse(bytes);
  if (!parsed || oxv::json::as_u64((*parsed)["seq"]) != seq) return std::nullopt;
  return seq;
}

// Fixtures go to disk with a plain truncating stream instead of write_atomic, so a test's starting
// state does not depend on the code it checks. The parent folder must already exist.
void fs_test_put(const stdfs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A failed read becomes its error text in angle brackets, for example "<not_found>". An EXPECT_EQ
// on the content then fails with the reason in its message, and the text can never pass for a
// whole record, which starts with a brace.
std::string fs_test_get(const stdfs::path& path) {
  auto read = oxv::fs::read_file(path);
  return read ? *read : "<" + read.error().store_text() + ">";
}

// Uses lstat, so a link is reported with its own mode and not its target's. The mask drops the
// file type bits and keeps the permission, set-id and sticky bits, which lets callers compare with
// plain values such as 0600.
mode_t fs_test_mode(const stdfs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names in `folder` other than `keep`: what a write left behind.
std::vector<std::string> fs_test_leftovers(const stdfs::path& folder, const std::string& keep = "") {
  // With the default empty `keep` every entry is listed, as no directory entry has an empty name.
  // The order is whatever the directory iterator gives.
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder))
    if (entry.path().filename() != keep) names.push_back(entry.path().filename().string());
  return names;
}

// The account that stands for another user when a test running as root gives a folder away.
constexpr uid_t kFsTestNobody = oxv::testing::kNobody;

// The body hands its outcome back as a string, and the calling test does the comparing, so that a
// change of rights or limits made for the body stays out of the test process.
std::string fs_test_in_child(const std::function<std::string()>& body, bool unprivileged) {
  return oxv::testing::run_in_child(body, unprivileged);
}

// Starts a program with exactly the given environment and nothing inherited. args must not be
// empty, and args[0] has to be a path, since posix_spawn does not search PATH. The pointer arrays
// borrow the strings' buffers, which both vectors keep alive until the call returns. Gives -1 when
// the program cannot be started; otherwise the caller must reap the pid.
pid_t fs_test_spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// ---------------------------------------------------------------------------------------------------

TEST(FsAtomicWrite, SurvivesTheWriterBeingKilledAtAnyMoment) {
  // Forty times over, a separate process rewrites one file until SIGKILL stops it, while this
  // process keeps reading. Both the reads during the writing and the read after the kill must find
  // a whole record.
  oxv::testing::TempHome home;
  const stdfs::path folder = home.root() / "records";
  const stdfs::path target = folder / "state.json";
  // Record 0 has to exist before the first writer starts. Without it the first poll would read
  // "<not_found>" and be reported as a torn record.
  ASSERT_TRUE(oxv::fs::write_atomic(target, fs_test_record(0), {.create_parents = true}));

  // The seed differs from run to run and is added to every failure message, so the delays of a
  // failing run can be drawn again.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const std::string writer = OXV_BINARY_DIR "/tests/atomic_writer";

  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each round starts a million higher: round 0 at 1,000,000, round 1 at 2,000,000. A record
    // numbered `first` or more therefore comes from this round's writer and not from the one
    // before, as long as a writer stays below a million records.
    const uint64_t first = static_cast<uint64_t>(round + 1) * 1'000'000;
    std::vector<std::string> args = {writer, target.string(), std::to_string(first)};
    // Odd rounds pass --no-sync, so each mode gets 20 of the 40 kills.
    if (round % 2 == 1) args.push_back("--no-sync");
    const pid_t pid = fs_test_spawn(args, home.child_environment());
    ASSERT_GT(pid, 0) << "cannot start " << writer;

    // Kill only once this writer is busy rewriting the record; every read meanwhile must be whole too.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every millisecond until a record of this round shows up. Killing earlier could hit a
    // process that is still starting, which would prove nothing about an interrupted write.
    bool writing = false;
    while (!writing && std::chrono::steady_clock::now() < give_up) {
      const std::string bytes = fs_test_get(target);
      const auto seq = fs_test_whole_record(bytes);
      ASSERT_TRUE(seq) << "torn record while writing: " << bytes.substr(0, 80);
      writing = *seq >= first;
      if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A random wait of 1 to 30 ms makes the kill land at a different point of the write cycle in
    // each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 30)(random)));
    ::kill(pid, SIGKILL);
    // Waiting for the process makes sure it can write nothing more before the final read. The
    // check of `writing` comes after this, so a writer that never got going is still killed and
    // reaped before the test gives up.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(writing) << "the writer never wrote a record";
    // A writer that had already exited, because of an error for instance, was not interrupted, and
    // the round would show nothing. Only death by SIGKILL counts.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer ended by itself: " << status;

    const std::string bytes = fs_test_get(target);
    const auto seq = fs_test_whole_record(bytes);
    ASSERT_TRUE(seq) << "torn record after kill: " << bytes.substr(0, 80);
    // A record of this round had already been seen before the kill, so a lower number here would
    // mean that older content had come back.
    EXPECT_GE(*seq, first);
    // A kill can leave the temporary file of the write it interrupted, and that must end in ".tmp".
    for (const auto& name : fs_test_leftovers(folder, "state.json")) EXPECT_TRUE(name.ends_with(".tmp")) << name;
  }
}

// Two threads of one process replace the same file 300 times each while the main thread reads it.
// Every read must give one writer's record whole, and no temporary file may remain.
TEST(FsAtomicWrite, TwoWritersOnOneTargetNeverMixTheirRecords) {
  oxv::testing::TempHome home;
  const stdfs::path target = home.root() / "shared" / "shared.json";
  ASSERT_TRUE(oxv::fs::write_atomic(target, fs_test_record(1), {.create_parents = true}));

  std::atomic<int> writers_done{0};
  std::atomic<int> failures{0};
  // Only the thread whose fetch_add returns 0 assigns this string, so the two writers never touch
  // it together. The main thread reads it after both joins.
  std::string first_failure;
  auto write_many = [&](uint64_t parity) {
    for (uint64_t i = 0; i < 300; ++i) {
      // The numbers never overlap: parity 0 writes 0, 2, up to 598, and parity 1 writes 1, 3, up
      // to 599. Skipping the sync makes the replacements follow each other faster and so collide
      // more often.
      auto written = oxv::fs::write_atomic(target, fs_test_record(2 * i + parity), {.sync = false});
      if (!written && failures.fetch_add(1) == 0) first_failure = written.error().text();
    }
    // Counted even when writes failed, as the reading loop below ends only once both writers have
    // reported.
    writers_done.fetch_add(1);
  };
  std::thread even(write_many, 0), odd(write_many, 1);
  int reads = 0, torn = 0;
  std::string torn_sample;
  while (writers_done.load() < 2) {
    const std::string bytes = fs_test_get(target);
    ++reads;
    // Torn reads are counted and the first is kept as a sample, instead of asserting here: leaving
    // the test with two threads still joinable would end the whole program.
    if (!fs_test_whole_record(bytes) && torn++ == 0) torn_sample = bytes.substr(0, 80);
  }
  even.join();
  odd.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  EXPECT_EQ(torn, 0) << "of " << reads << " reads, e.g. " << torn_sample;
  EXPECT_TRUE(fs_test_whole_record(fs_test_get(target)));
  EXPECT_TRUE(fs_test_leftovers(target.parent_path(), "shared.json").empty());
}

TEST(FsAtomicWrite, CreatesParentsOnRequestAndLeavesOnlyTheTarget) {
  oxv::testing::TempHome home;
  const stdfs::path target = home.root() / "a" / "b" / "c" / "record.json";

  // Without create_parents a missing folder is an error, and the call must not leave even the
  // topmost folder "a" behind.
  auto without = oxv::fs::write_atomic(target, "{}");
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().store_text(), "write failed: No such file or directory");
  EXPECT_FALSE(stdfs::exists(home.root() / "a"));

  ASSERT_TRUE(oxv::fs::write_atomic(target, "{\n  \"v\": 1\n}", {.create_parents = true}));
  EXPECT_EQ(fs_test_get(target), "{\n  \"v\": 1\n}");
  ASSERT_TRUE(oxv::fs::write_file_atomic(target, "{}"));  // replacing needs no parents and no sync
  EXPECT_EQ(fs_test_get(target), "{}");
  EXPECT_EQ(fs_test_leftovers(target.parent_path()), std::vector<std::string>{"record.json"});
}

TEST(FsAtomicWrite, OwnerOnlyFilesAreExactly0600WhateverTheUmask) {
  oxv::testing::TempHome home;
  const stdfs::path plain = home.root() / "plain.json";
  const stdfs::path secret = home.root() / "secret.json";
  fs_test_put(secret, "old");
  ::chmod(secret.c_str(), 0644);  // replacing a wider file must not keep its mode
  // The three masks give the plain file 0666, 0644 and 0400 in turn. The last one takes away the
  // owner's write bit, so a mode passed only at creation would leave the secret file at 0400; it
  // comes out as 0600 under all three.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    // The umask belongs to the whole process, so it is put back before the modes are checked. From
    // the second pass on plain.json already exists, and its expected mode still follows the
    // current mask, not the file it replaces.
    const mode_t previous = ::umask(mask);
    ASSERT_TRUE(oxv::fs::write_atomic(plain, "plain"));
    ASSERT_TRUE(oxv::fs::write_atomic(secret, "token", {.owner_only = true}));
    ::umask(previous);
    EXPECT_EQ(fs_test_mode(plain), 0666 & ~mask);
    EXPECT_EQ(fs_test_mode(secret), 0600u);
    EXPECT_EQ(fs_test_get(secret), "token");
  }
}

TEST(FsAtomicWrite, FailuresGiveBothTextFamiliesAndLeaveNoTemporaryFile) {
  oxv::testing::TempHome home;
  ::chmod(home.root().c_str(), 0755);  // lets the unprivileged child of a root run reach its folder
  // Each case prepares its own folder and names the target. Cases without `run` write in this
  // process and have both error texts checked: `store` is the short one naming the failed stage,
  // `cause` the system's reason inside the longer one. Cases with `run` compare the short text
  // only.
  struct Case {
    std::string name;
    std::function<stdfs::path(const stdfs::path& dir)> setup;  // returns the target
    WriteOptions options;
    std::function<std::string(const stdfs::path& target)> run;  // empty: write in this process
    std::string store;
    std::string cause;
  } cases[] = {
      {"target is a directory", [](const stdfs::path& dir) {
         // A directory cannot be replaced by a file, so this fails at the rename, when the new
         // content has already been written beside it. That makes it the case where a forgotten
         // temporary file would show. The byte 0xFF is not valid UTF-8 and tests how the path is
         // shown in the message.
         stdfs::create_directory(dir / "taken\xff");
         return dir / "taken\xff";
       }, {}, nullptr, "rename failed: Is a directory", "Is a directory"},
      {"folder is missing", [](const stdfs::path& dir) { return dir / "missing" / "x.json"; }, {}, nullptr,
       "write failed: No such file or directory", "No such file or directory"},
      {"parent is a file", [](const stdfs::path& dir) {
         fs_test_put(dir / "file", "x");
         return dir / "file" / "sub" / "x.json";
       }, {.create_parents = true}, nullptr, "create dir failed: Not a directory", "Not a directory"},
      {"folder not writable", [](const stdfs::path& dir) {
         // The existing file does not help: a replacement has to create a new entry in the folder,
         // and mode 0555 forbids that. Root ignores these bits, which is why the write runs in an
         // unprivileged child.
         fs_test_put(dir / "x.json", "old");
         ::chmod(dir.c_str(), 0555);
         return dir / "x.json";
       }, {}, [](const stdfs::path& target) {
         return fs_test_in_child([&] {
           auto written = oxv::fs::write_atomic(target, "new");
           return written ? std::string("ok") : written.error().store_text();
         }, true);
       }, "write failed: Permission denied", "Permission denied"},
      {"write cut short", [](const stdfs::path& dir) { return dir / "big.json"; }, {},
       [](const stdfs::path& target) {
         return fs_test_in_child([&] {
           ::signal(SIGXFSZ, SIG_IGN);
           // The limit stops the file at 1024 of the 4096 bytes. Going past it normally kills the
           // process with SIGXFSZ; with the signal ignored, the write fails with EFBIG instead.
           // The limit holds for the whole process, hence the child.
           const rlimit limit{1024, 1024};
           ::setrlimit(RLIMIT_FSIZE, &limit);
           auto written = oxv::fs::write_atomic(target, std::string(4096, 'x'));
           return written ? std::string("ok") : written.error().store_text();
         }, false);
       }, "write failed: File too large", "File too large"},
  };
  // Folders are named by position in the table, and the check after the loop reads "3/x.json", the
  // folder of the fourth case. Moving or inserting cases before that one means changing that path
  // as well.
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path dir = home.root() / std::to_string(index++);
    stdfs::create_directory(dir);
    ::chmod(dir.c_str(), 0755);
    const stdfs::path target = c.setup(dir);
    // Taken after the setup, so the fixtures themselves count as expected and only something left
    // by the failed write makes a difference.
    const auto before = fs_test_leftovers(dir);
    if (c.run) {
      EXPECT_EQ(c.run(target), c.store);
    } else {
      auto written = oxv::fs::write_atomic(target, "new", c.options);
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().store_text(), c.store);
      // The message must be printable text, so the stray byte appears as the replacement character
      // U+FFFD, whose UTF-8 form is EF BF BD. Paths without that byte are shown unchanged.
      const std::string shown = target.string().find('\xff') == std::string::npos
                                    ? target.string()
                                    : (dir / "taken\xEF\xBF\xBD").string();
      EXPECT_EQ(written.error().text(), "failed to replace " + shown + ": " + c.cause);
      // The convenience wrapper has to report the same sentence as the long text. It fails a
      // second time in the same folder, so the leftover check covers it too.
      EXPECT_EQ(oxv::fs::write_file_atomic(target, "new", c.options).error(), written.error().text());
    }
    ::chmod(dir.c_str(), 0755);
    EXPECT_EQ(fs_test_leftovers(dir), before);
  }
  // The file behind the unwritable folder kept its content.
  EXPECT_EQ(fs_test_get(home.root() / "3" / "x.json"), "old");

  // A NUL inside the path would cut it short and write elsewhere.
  const std::string with_nul = (home.root() / "cut").string() + std::string("\0.json", 6);
  auto written = oxv::fs::write_atomic(stdfs::path(with_nul), "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().store_text(), "write failed: Invalid argument");
  // "cut" is the name a C call would have seen, since it stops reading at the NUL.
  EXPECT_FALSE(stdfs::exists(home.root() / "cut"));

  // Built by hand to check the wording alone: the long text has a sentence of its own for this
  // stage, while the short text folds it into "write failed".
  const oxv::fs::WriteError restrict{WriteStage::restrict, "/p/token.json", "Operation not permitted", {}};
  EXPECT_EQ(restrict.text(), "failed to restrict /p/token.json to 0600: Operation not permitted");
  EXPECT_EQ(restrict.store_text(), "write failed: Operation not permitted");
}

TEST(FsRead, DistinguishesMissingFilesAndHonoursTheCap) {
  oxv::testing::TempHome home;
  const stdfs::path file = home.root() / "f.json";
  fs_test_put(file, std::string(100, 'a'));
  fs_test_put(home.root() / "empty", "");
  struct Case {
    stdfs::path path;
    // The cap is inclusive: 100 bytes pass a cap of 100 and fail one of 99, and an empty file
    // passes a cap of 0. No value means no limit.
    std::optional<uint64_t> cap;
    std::optional<oxv::fs::ReadErrorKind> error;
    // A missing file and a missing folder on the way both count as not_found, so callers can treat
    // either as absent. A path that runs through a regular file is an io error, because something
    // is there but of the wrong kind.
    std::string text;  // content, or the store's error text
  } cases[] = {
      {file, std::nullopt, std::nullopt, std::string(100, 'a')},
      {file, 100, std::nullopt, std::string(100, 'a')},
      {file, 99, oxv::fs::ReadErrorKind::too_large, "read failed: File too large"},
      {home.root() / "empty", 0, std::nullopt, ""},
      {home.root() / "missing.json", std::nullopt, oxv::fs::ReadErrorKind::not_found, "not_found"},
      {home.root() / "missing" / "x.json", std::nullopt, oxv::fs::ReadErrorKind::not_found, "not_found"},
      {home.root(), std::nullopt, oxv::fs::ReadErrorKind::io, "read failed: Is a directory"},
      {file / "x", std::nullopt, oxv::fs::ReadErrorKind::io, "read failed: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string() + " cap " + std::to_string(c.cap.value_or(0)));
    auto read = oxv::fs::read_file(c.path, c.cap);
    // Has to be an ASSERT: the branches below dereference either the content or the expected error
    // kind, and a mismatch would read an empty optional.
    ASSERT_EQ(read.has_value(), !c.error);
    if (read) {
      EXPECT_EQ(*read, c.text);
    } else {
      EXPECT_EQ(read.error().kind, *c.error);
      EXPECT_EQ(read.error().store_text(), c.text);
    }
  }
}

TEST(FsRead, RegularFilesOnlyAndNeverBlocking) {
  oxv::testing::TempHome home;
  const stdfs::path file = home.root() / "f.txt";
  fs_test_put(file, "text");
  stdfs::create_symlink(file, home.root() / "link");
  // Nobody ever opens the FIFO for writing: a plain open would wait forever.
  ASSERT_EQ(::mkfifo((home.root() / "fifo").c_str(), 0600), 0);
  // By default a link to a regular file is followed and read like the file itself. Only the
  // no_follow variant below refuses it.
  EXPECT_EQ(oxv::fs::read_regular_file(file).value(), "text");
  EXPECT_EQ(oxv::fs::read_regular_file(home.root() / "link").value(), "text");
  EXPECT_EQ(oxv::fs::read_regular_file(home.root() / "fifo").error().cause, "not a regular file");
  EXPECT_EQ(oxv::fs::read_regular_file(home.root()).error().cause, "Is a directory");
  EXPECT_EQ(oxv::fs::read_regular_file(home.root() / "none").error().kind, oxv::fs::ReadErrorKind::not_found);
  EXPECT_EQ(oxv::fs::read_regular_file(file, 3).error().kind, oxv::fs::ReadErrorKind::too_large);
  EXPECT_EQ(oxv::fs::open_regular_file(home.root() / "link", true).error().cause, "Too many levels of symbolic links");
  // A descriptor handed back reads as any other: blocking again, still closed on exec.
  auto expect_plain = [](int fd, const std::string& what) {
    // Opening a FIFO without waiting takes O_NONBLOCK, but a caller should get an ordinary
    // descriptor, so the flag must be gone by now. Close-on-exec must stay, or programs started
    // later would inherit the file.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << what;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << what;
  };
  for (const bool no_follow : {false, true}) {
    const auto fd = oxv::fs::open_regular_file(file, no_follow);
    ASSERT_TRUE(fd.has_value());
    expect_plain(*fd, no_follow ? "no_follow" : "follow");
    ::close(*fd);
  }

  // Below a folder, no link is followed on the way, in the middle or at the end.
  stdfs::create_directories(home.root() / "sub");
  fs_test_put(home.root() / "sub" / "inner.txt", "inner");
  stdfs::create_symlink(home.root() / "sub", home.root() / "sublink");
  // The lookups below start from this open descriptor, so the cases are relative names and not
  // full paths.
  const int root = ::open(home.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  // A link in the middle gives "Not a directory", because the link itself is opened where a folder
  // is needed, while a link at the end gives the link error. "sub/../f.txt" is refused although it
  // would end inside the folder: any step upwards is invalid here.
  struct Case {
    std::string relative;
    std::string cause;  // empty: opens
  } cases[] = {{"sub/inner.txt", ""},
               {"f.txt", ""},
               {"sublink/inner.txt", "Not a directory"},
               {"link", "Too many levels of symbolic links"},
               {"fifo", "not a regular file"},
               {"sub", "Is a directory"},
               {"sub/../f.txt", "Invalid argument"},
               {"none/x", "No such file or directory"}};
  for (const auto& c : cases) {
    auto opened = oxv::fs::open_regular_file_below(root, c.relative);
    if (c.cause.empty()) {
      ASSERT_TRUE(opened.has_value()) << c.relative << ": " << opened.error().cause;
      expect_plain(*opened, c.relative);
      ::close(*opened);
    } else {
      ASSERT_FALSE(opened.has_value()) << c.relative;
      EXPECT_EQ(opened.error().cause, c.cause) << c.relative;
    }
  }
  ::close(root);
}

// The regular-file openers flag a path that names something else, so callers need not read the cause.
TEST(FsRead, OpenersFlagWhatIsNoRegularFile) {
  oxv::testing::TempHome home;
  fs_test_put(home.root() / "f.txt", "text");
  // A caller or helper that searched the error text for "Is a directory" could be misled by this
  // name. The flag must depend on the kind of file alone.
  fs_test_put(home.root() / "Is a directory", "a file whose name reads like the cause");
  stdfs::create_directories(home.root() / "sub");
  stdfs::create_symlink(home.root() / "f.txt", home.root() / "link");
  ASSERT_EQ(::mkfifo((home.root() / "fifo").c_str(), 0600), 0);
  const int root = ::open(home.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  // `not_regular` is set for the folder and the FIFO only. A missing name and a link that was not
  // followed also fail to open, but neither shows that the thing named is of another kind, so the
  // flag stays false.
  struct Case { std::string name; bool opens; bool not_regular; } cases[] = {
      {"f.txt", true, false}, {"Is a directory", true, false}, {"sub", false, true},
      {"fifo", false, true},  {"none", false, false},          {"link", false, false},
  };
  for (const auto& c : cases) {
    auto below = oxv::fs::open_regular_file_below(root, c.name);
    auto at_path = oxv::fs::open_regular_file(home.root() / c.name, true);
    // Both openers must agree on every name. The list holds pointers, so the loop looks at the two
    // results themselves and closes the descriptors they carry.
    for (auto* opened : {&below, &at_path}) {
      ASSERT_EQ(opened->has_value(), c.opens) << c.name;
      if (*opened) {
        ::close(**opened);
      } else {
        EXPECT_EQ(opened->error().not_regular, c.not_regular) << c.name << ": " << opened->error().cause;
      }
    }
  }
  EXPECT_TRUE(oxv::fs::read_regular_file(home.root() / "sub").error().not_regular);
  ::close(root);
}

// Links are placed at three depths: to a folder, to a file and to nothing. Following one would
// delete the files in `outside`, which are read back afterwards.
TEST(FsRemoveAll, RemovesLinksButNeverWhatTheyPointAt) {
  oxv::testing::TempHome home;
  const stdfs::path outside = home.root() / "outside";
  const stdfs::path tree = home.root() / "tree";
  stdfs::create_directories(outside / "inner");
  fs_test_put(outside / "keep.txt", "keep");
  fs_test_put(outside / "inner" / "deep.txt", "deep");
  stdfs::create_directories(tree / "sub" / "deeper");
  fs_test_put(tree / "a.txt", "a");
  fs_test_put(tree / "sub" / "b.txt", "b");
  fs_test_put(tree / "sub" / "deeper" / "c.txt", "c");
  stdfs::create_directory_symlink(outside, tree / "link_dir");
  stdfs::create_symlink(outside / "keep.txt", tree / "sub" / "link_file");
  stdfs::create_symlink(home.root() / "nowhere", tree / "sub" / "deeper" / "dangling");

  auto removed = oxv::fs::remove_all(tree);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 9u);  // 6 files and links, 2 folders below, the tree itself
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tree)));
  EXPECT_EQ(fs_test_get(outside / "keep.txt"), "keep");
  EXPECT_EQ(fs_test_get(outside / "inner" / "deep.txt"), "deep");

  // A link given as the path itself, with or without a trailing separator, goes alone.
  stdfs::create_directory_symlink(outside, home.root() / "top_link");
  // With the trailing slash the system would resolve the name to the folder behind the link. The
  // count of 1 shows that the link alone was removed.
  EXPECT_EQ(oxv::fs::remove_all(home.root() / "top_link/"), 1u);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(home.root() / "top_link")));
  EXPECT_EQ(fs_test_get(outside / "inner" / "deep.txt"), "deep");

  // Nothing to remove is a success with a count of 0, even when the parent is missing, so callers
  // need not check first. The root folder is refused outright.
  EXPECT_EQ(oxv::fs::remove_all(home.root() / "missing" / "x"), 0u);
  EXPECT_EQ(oxv::fs::remove_all("/").error(), "Invalid argument");

  // A folder whose entries may not be removed reports the system's reason.
  ::chmod(home.root().c_str(), 0755);
  ::chmod(outside.c_str(), 0555);
  // Removing `inner` needs write permission on the folder that holds it, and `outside` is now
  // 0555. The child has to be unprivileged because root would be let through.
  EXPECT_EQ(fs_test_in_child([&] {
              auto result = oxv::fs::remove_all(outside / "inner");
              return result ? std::string("ok") : result.error();
            }, true),
            "Permission denied");
  ::chmod(outside.c_str(), 0755);
}

// A folder of the user's bound inside the tree (same file system, another mount) is neither entered
// nor removed, and the removal says so; everything else goes.
TEST(FsRemoveAll, StaysOnTheFileSystemItStartedOn) {
  oxv::testing::TempHome home;
  const stdfs::path user = home.root() / "user";
  const stdfs::path tree = home.root() / "tree";
  for (const auto& folder : {user / "sub", tree / "1.0" / "mounted"}) stdfs::create_directories(folder);
  fs_test_put(user / "thesis.tex", "thesis");
  fs_test_put(user / "sub" / "data.csv", "data");
  fs_test_put(tree / "a.txt", "a");
  fs_test_put(tree / "1.0" / "program", "p");
  // A file can only be bound over an existing file, so an empty one is put here as the mount
  // point.
  fs_test_put(tree / "file-target", "");
  fs_test_put(home.root() / "user-file", "user's file");
  // The mounts exist only inside the namespace, so everything that depends on them is looked at in
  // there and packed into one string. A failed bind returns its reason at once, which then shows
  // up in the comparison below.
  const std::string result = oxv::testing::run_in_mount_namespace([&]() -> std::string {
    if (auto failed = oxv::testing::bind_mount(user, tree / "1.0" / "mounted"); !failed.empty()) return failed;
    if (auto failed = oxv::testing::bind_mount(home.root() / "user-file", tree / "file-target"); !failed.empty()) {
      return failed;
    }
    auto removed = oxv::fs::remove_all(tree);
    if (removed) return "removed " + std::to_string(*removed) + " entries without a word";
    std::string seen = removed.error();
    // Read through the mount point while it is still mounted. The error must not have ended the
    // removal early either: both ordinary files have to be gone for "rest gone".
    seen += fs_test_get(tree / "1.0" / "mounted" / "thesis.tex") == "thesis" ? " | mount intact" : " | mount emptied";
    seen += stdfs::exists(tree / "a.txt") || stdfs::exists(tree / "1.0" / "program") ? " | rest kept" : " | rest gone";
    return seen;
  });
  EXPECT_EQ(result, (tree / "1.0" / "mounted").string() + ", " + (tree / "file-target").string() +
                        " left in place: another file system is mounted there | mount intact | rest gone");
  // Checked once more at the source, outside the namespace: a bind mount shows the same files, so
  // a deletion through it would be missing here.
  EXPECT_EQ(fs_test_get(user / "thesis.tex"), "thesis");
  EXPECT_EQ(fs_test_get(user / "sub" / "data.csv"), "data");
  EXPECT_EQ(fs_test_get(home.root() / "user-file"), "user's file");
}

TEST(FsPaths, ContainmentIsComponentWise) {
  // A comparison of plain strings would put /a/bc inside /a/b. Paths are also normalised first, so
  // "/a/b/../c" becomes /a/c and lies outside. A relative and an absolute path never contain each
  // other, and a folder counts as within itself.
  struct Case { const char* path; const char* root; bool inside; } cases[] = {
      {"/a/b", "/a/b", true},       {"/a/b/c", "/a/b", true},     {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},        {"/a/b/../c", "/a/b", false}, {"/a/b/..", "/a/b", false},
      {"/a/./b/c/", "/a/b/", true}, {"//a//b", "/a", true},       {"/x", "/", true},
      {"a/b", "/a", false},         {"/a/b", "a", false},         {"a/b", "a", true},
      {"../a", "a", false},         {"/../a", "/a", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(oxv::fs::is_within(c.path, c.root), c.inside) << c.path << " in " << c.root;
}

TEST(FsPaths, LexicalNormalisation) {
  // A ".." at the root is dropped, as nothing lies above it, but in a relative path one that has
  // no name left to cancel is kept: "a/../.." becomes "..". Trailing and doubled slashes go, and
  // an empty result is written as ".".
  struct Case { const char* path; const char* normal; } cases[] = {
      {"/a/./b/../c/", "/a/c"}, {"/../a", "/a"}, {"a/../..", ".."}, {"../../a/..", "../.."},
      {"", "."},                {"./", "."},     {"//", "/"},       {"a//b", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(oxv::fs::normalize_lexical(c.path).string(), c.normal) << c.path;
}

TEST(FsPaths, CanonicalResolvesLinksAndFoldsAMissingTail) {
  oxv::testing::TempHome home;
  // The temp folder may itself be reached through a link. Resolving it first lets the expected
  // paths below be built by simply appending names.
  const stdfs::path root = *oxv::fs::canonical(home.root());
  stdfs::create_directories(root / "real" / "there");
  stdfs::create_directory_symlink(root / "real", root / "link");
  fs_test_put(root / "file", "x");

  EXPECT_EQ(oxv::fs::canonical(root / "link" / "." / "there" / "..").value(), root / "real");
  // The strict form needs every part to exist. The lenient one below resolves what exists and
  // appends the rest by name.
  EXPECT_EQ(oxv::fs::canonical(root / "link" / "missing").error(), "No such file or directory");

  // `want` is the resolved path or, for the last case, the error text. That case shows the limit
  // of leniency: a missing tail is fine, but a regular file cannot have anything below it.
  struct Case { stdfs::path path; std::string want; } cases[] = {
      {root / "link" / "there", (root / "real" / "there").string()},
      {root / "link" / "new" / "file.json", (root / "real" / "new" / "file.json").string()},
      {root / "link" / "missing" / ".." / "x", (root / "real" / "x").string()},
      // Climbing out of a missing part lands on disk again, where the link is followed.
      {root / "missing" / ".." / "link" / "x", (root / "real" / "x").string()},
      {root / "link" / ".." / ".." / root.filename() / "link" / "a" / "b/", (root / "real" / "a" / "b").string()},
      {root / "file" / "x", "Not a directory"},
  };
  for (const auto& c : cases) {
    auto got = oxv::fs::canonical_lenient(c.path);
    EXPECT_EQ(got ? got->string() : got.error(), c.want) << c.path;
  }
}

TEST(FsPaths, GitRepositoryPossibleFromAnyFolderBelowOne) {
  oxv::testing::TempHome home;
  const stdfs::path root = *oxv::fs::canonical(home.root());
  stdfs::create_directories(root / "repo" / ".git");
  stdfs::create_directories(root / "repo" / "deep" / "er");
  stdfs::create_directories(root / "worktree" / "sub");
  // In a linked worktree .git is a file pointing elsewhere and not a folder, so either kind must
  // count.
  fs_test_put(root / "worktree" / ".git", "gitdir: /elsewhere\n");
  // A bare repository has no .git entry. Here the HEAD file in bare.git is what gives it away to a
  // search that starts in objects.
  stdfs::create_directories(root / "bare.git" / "objects");
  fs_test_put(root / "bare.git" / "HEAD", "ref: refs/heads/main\n");
  stdfs::create_directories(root / "plain" / "sub");
  stdfs::create_directory_symlink(root / "repo" / "deep", root / "plain" / "link");

  struct Case { stdfs::path folder; bool want; } cases[] = {
      {root / "repo", true},
      {root / "repo" / "deep" / "er", true},
      {root / "worktree" / "sub", true},
      {root / "bare.git" / "objects", true},
      {root / "plain" / "link", true},  // resolved through the link into the repository
      {root / "missing", true},         // left to git
  };
  for (const auto& c : cases) EXPECT_EQ(oxv::fs::may_be_in_git_repository(c.folder), c.want) << c.folder;
  // The temp folder may lie below a repository of the machine itself, and then "plain/sub" would
  // rightly be reported as possible. The loop climbs from the test root until a folder is its own
  // parent, and the negative check runs only if no .git or HEAD was met.
  bool above = false;
  for (stdfs::path dir = root; !above && dir != dir.parent_path(); dir = dir.parent_path())
    above = stdfs::exists(dir / ".git") || stdfs::exists(dir / "HEAD");
  if (!above) {
    EXPECT_FALSE(oxv::fs::may_be_in_git_repository(root / "plain" / "sub"));
  }
}

TEST(FsPrivateTemp, UsesTheRuntimeFolderWhenItIsPrivate) {
  oxv::testing::TempHome home;
  auto dir = oxv::fs::private_temp_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, home.runtime_dir() / "oxvantis");
  // Only the owner may enter, whatever the umask of the process.
  EXPECT_EQ(fs_test_mode(*dir), 0700u);

  // A runtime folder that others can enter is not used; neither is an absent one.
  const stdfs::path fallback = home.tmp_dir() / ("oxvantis-" + std::to_string(::geteuid()));
  ::chmod(home.runtime_dir().c_str(), 0755);
  EXPECT_EQ(oxv::fs::private_temp_dir().value(), fallback);
  oxv::settings::ScopedOverrides o;
  // No value stands for a variable that is not set. The answer must then be the same per-user
  // folder under the temp folder as for a runtime folder with mode 0755.
  o.set("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(oxv::fs::private_temp_dir().value(), fallback);
  EXPECT_EQ(fs_test_mode(fallback), 0700u);
}

TEST(FsPrivateTemp, RefusesFoldersItCannotTrust) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides o;
  o.set("XDG_RUNTIME_DIR", std::nullopt);
  const stdfs::path dir = home.tmp_dir() / ("oxvantis-" + std::to_string(::geteuid()));
  stdfs::create_directory(home.root() / "elsewhere");
  ::chmod((home.root() / "elsewhere").c_str(), 0700);

  // All cases use the one path where the fallback folder belongs. What matters is what already
  // sits there: a link or a file is refused by name, while a real folder of the user's own that is
  // merely too open is narrowed to 0700 and accepted.
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string error;  // empty: accepted
  } cases[] = {
      {"a link", [&] { stdfs::create_directory_symlink(home.root() / "elsewhere", dir); },
       "private temp folder " + dir.string() + " is a symbolic link"},
      {"a file", [&] { fs_test_put(dir, "x"); }, "private temp folder " + dir.string() + " is not a directory"},
      {"open to others, fixed", [&] {
         stdfs::create_directory(dir);
         ::chmod(dir.c_str(), 0777);
       }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, so the setup can create its own entry at the same path.
    // On the first pass nothing is there, which also counts as success.
    ASSERT_TRUE(oxv::fs::remove_all(dir));
    c.setup();
    auto got = oxv::fs::private_temp_dir();
    EXPECT_EQ(got ? std::string() : got.error(), c.error);
    if (got) {
      EXPECT_EQ(fs_test_mode(dir), 0700u);
    }
  }
  // The first case's link was removed by the next pass of the loop, and the folder it pointed at
  // has to have survived that.
  EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(home.root() / "elsewhere")));
}

TEST(FsPrivateTemp, RefusesAFolderOfAnotherUser) {
  // Someone else's folder under our name can only be staged with root rights.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides o;
  o.set("XDG_RUNTIME_DIR", std::nullopt);
  const stdfs::path dir = home.tmp_dir() / ("oxvantis-" + std::to_string(::geteuid()));
  stdfs::create_directory(dir);
  // With mode 0700 and a real folder, the owner is the only thing left to object to, so the error
  // must come from that check.
  ASSERT_EQ(::chown(dir.c_str(), kFsTestNobody, kFsTestNobody), 0);
  ::chmod(dir.c_str(), 0700);
  EXPECT_EQ(oxv::fs::private_temp_dir().error(),
            "private temp folder " + dir.string() + " is not owned by the current user");
}

// Once found, the private folder is the one held open: a folder put in its place, whether the folder
// itself or a level above it was moved aside, or a link in its place, is refused by name; one that is
// simply gone is made again by this process. The instances area below it is held the same way.
TEST(FsPrivateTemp, AFolderPutInPlaceOfTheOneHeldIsRefused) {
  oxv::testing::TempHome home;
  const stdfs::path runtime = home.runtime_dir();
  const stdfs::path dir = runtime / "oxvantis";
  // This first call creates both levels, from which point the process holds them open. The swaps
  // below only mean something after such a call.
  ASSERT_EQ(oxv::fs::instances_root().value(), dir / "instances");
  // All three calls are expected to give this same text, naming the upper folder: it is the level
  // that changed, even when a folder below it was asked for.
  const std::string moved = "私有目录 " + dir.string() + " 在本程序打开后被移动或替换，已拒绝使用（不跟随换上的目录）";

  struct Case {
    std::string name;
    std::function<void()> swap;
  } cases[] = {
      {"the folder moved aside and another made",
       [&] {
         // The replacement gets its own "instances" folder, so it looks complete. It can be told
         // apart only by not being the folder that was opened.
         stdfs::rename(dir, runtime / "aside");
         stdfs::create_directories(dir / "instances");
       }},
      {"a level above it moved aside and another made",
       [&] {
         // The path of the private folder stays the same, yet it now leads through a new runtime
         // folder. The new one is given mode 0700, so its permissions are no reason to refuse it.
         stdfs::rename(runtime, home.root() / "r-aside");
         stdfs::create_directories(dir / "instances");
         ::chmod(runtime.c_str(), 0700);
       }},
      {"a link in its place",
       [&] {
         // The link leads back to the very folder that is held, and even so it is refused: the
         // path itself must be a real folder.
         stdfs::rename(dir, runtime / "aside");
         stdfs::create_directory_symlink(runtime / "aside", dir);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gone altogether: made again, and held from then on.
    ASSERT_TRUE(oxv::fs::remove_all(runtime));
    // The previous case left a swapped tree, so each pass starts from an empty runtime folder. The
    // held folder is then truly gone, not replaced, and the next call may make a new one.
    stdfs::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
    ASSERT_TRUE(oxv::fs::remove_all(home.root() / "r-aside"));
    auto made = oxv::fs::instance_private_dir();
    ASSERT_TRUE(made) << made.error();
    c.swap();
    for (const auto& got : {oxv::fs::private_temp_dir(), oxv::fs::instances_root(), oxv::fs::instance_private_dir()})
      EXPECT_EQ(got ? std::string("accepted") : got.error(), moved);
    // Nothing was made in the folder put in its place.
    if (!stdfs::is_symlink(dir)) {
      // Creating this process's area before noticing the swap would leave an entry here. The link
      // case is left out, as its "instances" is the original folder and rightly holds the area.
      EXPECT_TRUE(stdfs::is_empty(dir / "instances"));
    }
  }
  // The instances area replaced below a private folder that stayed is refused at its own level.
  ASSERT_TRUE(oxv::fs::remove_all(runtime));
  stdfs::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);
  ASSERT_TRUE(oxv::fs::instance_private_dir());
  // Only the lower level changes this time. The private folder above it is still the one held and
  // stays usable, and the error has to name "instances" instead.
  stdfs::rename(dir / "instances", dir / "aside");
  stdfs::create_directory(dir / "instances");
  ::chmod((dir / "instances").c_str(), 0700);
  EXPECT_TRUE(oxv::fs::private_temp_dir());
  EXPECT_NE(oxv::fs::instance_private_dir().error().find("私有目录 " + (dir / "instances").string() + " 在本程序打开后被移动或替换"),
            std::string::npos);
}

// "<pid>-<start ticks>" of a running process, read the way ps reads it: field 22 of /proc/<pid>/stat,
// counted after the command name's closing parenthesis.
std::string fs_test_instance_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The command name stands in parentheses and may itself contain spaces or parentheses, so
  // counting begins after the last ")".
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  // The first value read is field 3, so the 20 reads from 3 to 22 leave field 22 in `field`. The
  // pid alone would not do as a name, since the system hands pids out again; the start time tells
  // two such processes apart.
  for (int i = 3; i <= 22; ++i) fields >> field;
  return std::to_string(pid) + "-" + field;
}

TEST(FsInstanceArea, NamedAfterTheProcessAndRemovedAtTheEnd) {
  oxv::testing::TempHome home;
  auto root = oxv::fs::instances_root();
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(*root, home.runtime_dir() / "oxvantis" / "instances");
  EXPECT_EQ(fs_test_mode(*root), 0700u);
  auto dir = oxv::fs::instance_private_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, *root / fs_test_instance_name(::getpid()));
  EXPECT_EQ(fs_test_mode(*dir), 0700u);
  // Asking again gives the same area, not a second one.
  EXPECT_EQ(oxv::fs::instance_private_dir().value(), *dir);

  // What the checks left goes with the area; a link in it goes as a link.
  const stdfs::path outside = home.root() / "outside";
  stdfs::create_directories(outside);
  fs_test_put(outside / "keep.txt", "keep");
  // Nested content shows that the whole tree goes, and the link in it shows that the removal stops
  // at the link.
  stdfs::create_directories(*dir / "deck-snapshot-1" / "render");
  fs_test_put(*dir / "deck-snapshot-1" / "render" / "slide-1.png", "png");
  stdfs::create_directory_symlink(outside, *dir / "deck-snapshot-1" / "link");
  ASSERT_TRUE(oxv::fs::remove_instance_private_dir());
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(*dir)));
  EXPECT_EQ(fs_test_get(outside / "keep.txt"), "keep");
  EXPECT_TRUE(oxv::fs::remove_instance_private_dir());  // nothing left to remove

  // The next use makes it again.
  EXPECT_EQ(oxv::fs::instance_private_dir().value(), *dir);
  EXPECT_TRUE(stdfs::is_directory(*dir));
}

// Where instances of the account keep their areas, as each one's environment gives it: this instance's
// root first, then the others, each once as the kernel resolves it; a runtime folder open to others, a
// link and a folder of another user are left out and nothing is made through them; a root inside one
// listed before it is hidden through that one.
TEST(FsInstanceArea, EveryRootOfTheAccountListedOnce) {
  oxv::testing::TempHome home;
  const std::string own = "oxvantis-" + std::to_string(::geteuid());
  // The root under the machine's /tmp is expected in every case, whatever TMPDIR says. It is
  // resolved here because the list holds resolved paths.
  const stdfs::path machine = stdfs::canonical("/tmp") / own / "instances";
  const stdfs::path xdg_root = home.runtime_dir() / "oxvantis" / "instances";
  const stdfs::path tmp_root = home.tmp_dir() / own / "instances";
  const stdfs::path root = home.root();
  stdfs::create_directory_symlink("/tmp", root / "tmp-link");
  stdfs::create_directories(root / "elsewhere");
  stdfs::create_directories(root / "linked");
  // The account's folder name is taken by a link. Following it would create "instances" inside
  // `elsewhere`, which must stay empty to the end.
  stdfs::create_directory_symlink(root / "elsewhere", root / "linked" / own);
  stdfs::create_directories(root / "foreign" / own);

  // `first` is the root this instance itself uses: the runtime folder if it is private, otherwise
  // the one under TMPDIR. `listed` paths must appear exactly once, `absent` ones not at all, and
  // `unmade` ones must not have been created by the call.
  struct Case {
    std::string name;
    std::optional<std::string> xdg, tmpdir;
    std::function<void()> setup;
    stdfs::path first;
    std::vector<stdfs::path> listed, absent;  // each once; not at all
    std::vector<stdfs::path> unmade;          // not on disk afterwards
  } cases[] = {
      {"runtime folder and TMPDIR", home.runtime_dir().string(), home.tmp_dir().string(), nullptr, xdg_root,
       {tmp_root, machine}, {}, {}},
      {"TMPDIR the machine's, through a link", home.runtime_dir().string(), (root / "tmp-link").string(), nullptr,
       xdg_root, {machine}, {root / "tmp-link" / own / "instances"}, {}},
      {"runtime folder open to others", (root / "open-runtime").string(), home.tmp_dir().string(),
       [&] {
         stdfs::create_directories(root / "open-runtime");
         ::chmod((root / "open-runtime").c_str(), 0755);
       },
       tmp_root, {machine}, {root / "open-runtime" / "oxvantis" / "instances"}, {root / "open-runtime" / "oxvantis"}},
      {"no runtime folder", std::nullopt, home.tmp_dir().string(), nullptr, tmp_root, {machine}, {xdg_root}, {}},
      {"a link where the area would be", home.runtime_dir().string(), (root / "linked").string(), nullptr, xdg_root,
       {machine}, {root / "linked" / own / "instances", root / "elsewhere" / "instances"},
       {root / "elsewhere" / "instances"}},
      {"TMPDIR inside this instance's root", home.runtime_dir().string(), (xdg_root / "t").string(),
       [&] { stdfs::create_directories(xdg_root / "t"); }, xdg_root, {machine}, {xdg_root / "t" / own / "instances"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The setup must run before the overrides and the call, as the folders it makes are the ones
    // the variables point to.
    if (c.setup) c.setup();
    oxv::settings::ScopedOverrides o;
    o.set("XDG_RUNTIME_DIR", c.xdg);
    o.set("TMPDIR", c.tmpdir);
    const auto roots = oxv::fs::instances_roots();
    ASSERT_FALSE(roots.empty());
    EXPECT_EQ(roots.front(), c.first);
    for (std::size_t i = 0; i < roots.size(); ++i) {
      EXPECT_EQ(stdfs::canonical(roots[i]), roots[i]);
      EXPECT_EQ(fs_test_mode(roots[i]), 0700u) << roots[i];
      // Being within also covers being equal, so this one check rules out duplicates as well as a
      // root nested in an earlier one. With TMPDIR inside this instance's root, the nested root is
      // left out because the outer one already covers it.
      for (std::size_t j = 0; j < i; ++j) EXPECT_FALSE(oxv::fs::is_within(roots[i], roots[j])) << roots[i];
    }
    for (const auto& path : c.listed) EXPECT_EQ(std::count(roots.begin(), roots.end(), path), 1) << path;
    for (const auto& path : c.absent) EXPECT_EQ(std::count(roots.begin(), roots.end(), path), 0) << path;
    for (const auto& path : c.unmade) EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(path))) << path;
  }
  EXPECT_TRUE(stdfs::is_empty(root / "elsewhere"));
  // Someone else's folder under the account's name can only be staged with root rights.
  if (::geteuid() == 0) {
    // The mode is the right one, so the owner alone must keep this root out of the list, and
    // nothing may be created in the folder.
    ASSERT_EQ(::chown((root / "foreign" / own).c_str(), kFsTestNobody, kFsTestNobody), 0);
    ::chmod((root / "foreign" / own).c_str(), 0700);
    oxv::settings::ScopedOverrides o;
    o.set("TMPDIR", (root / "foreign").string());
    const auto roots = oxv::fs::instances_roots();
    EXPECT_EQ(std::count(roots.begin(), roots.end(), root / "foreign" / own / "instances"), 0);
    EXPECT_FALSE(stdfs::exists(root / "foreign" / own / "instances"));
  }
}

TEST(FsInstanceArea, AreasOfEndedInstancesGoAtStart) {
  oxv::testing::TempHome home;
  const stdfs::path root = oxv::fs::instances_root().value();
  // This process's own area has to exist before the cleanup, to show that the cleanup spares it.
  const stdfs::path own = oxv::fs::instance_private_dir().value();
  // An instance that ended: its pid runs nothing now.
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  // Leaves with _exit so that the child does not run the exit handlers or destructors it copied
  // from the test, which could clean up things the parent still uses.
  if (ended == 0) ::_exit(0);
  // Until it is waited for, an ended child still holds its pid and a /proc entry. Afterwards the
  // pid stands for no process.
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  // An instance that runs, until the test ends it.
  const pid_t running = ::fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    ::pause();
    ::_exit(0);
  }
  // Has to be read while the child is alive, since its /proc entry goes when it is reaped. The
  // part after the dash is its start time, which one case below raises by 1.
  const std::string running_name = fs_test_instance_name(running);
  const std::string running_ticks = running_name.substr(running_name.find('-') + 1);
  const stdfs::path victim = home.root() / "victim";
  stdfs::create_directories(victim);
  fs_test_put(victim / "keep.txt", "keep");

  // Makes an area like one a finished check would leave, with a link out of it, so each removal
  // also tests that the victim folder is not entered.
  const auto folder_with_link = [&](const stdfs::path& at) {
    stdfs::create_directories(at / "render");
    fs_test_put(at / "render" / "slide-1.png", "png");
    stdfs::create_directory_symlink(victim, at / "render" / "into-victim");
  };
  struct Case {
    std::string name;
    std::function<void(const stdfs::path&)> make;  // none: already there
    bool stays;
  } cases[] = {
      {own.filename().string(), nullptr, true},
      {running_name, folder_with_link, true},
      // The pid came back for another process: the area's instance ended.
      {std::to_string(running) + "-" + std::to_string(std::stoull(running_ticks) + 1), folder_with_link, false},
      {std::to_string(ended) + "-12345", folder_with_link, false},
      // A link named like an area goes as a link; what it names stays.
      {std::to_string(ended) + "-7", [&](const stdfs::path& at) { stdfs::create_directory_symlink(victim, at); }, false},
      // Names no instance gives its area are not judged.
      {"notes", [](const stdfs::path& at) { stdfs::create_directories(at); }, true},
      {std::to_string(ended) + "-x1", [](const stdfs::path& at) { stdfs::create_directories(at); }, true},
  };
  for (const auto& c : cases)
    if (c.make) c.make(root / c.name);

  // The running child is killed only after this call, as its area must be judged while it lives.
  // Killing and reaping come before the assertions, so a failed one leaves no process behind.
  auto removed = oxv::fs::remove_stale_instance_dirs();
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
  ASSERT_TRUE(removed) << removed.error();
  // Three areas go: the running pid with the wrong start time, the ended pid's folder, and the
  // link named after the ended pid.
  EXPECT_EQ(*removed, 3u);
  // symlink_status looks at the entry itself. The link's target still exists, and following it
  // would not tell whether the link was removed.
  for (const auto& c : cases) EXPECT_EQ(stdfs::exists(stdfs::symlink_status(root / c.name)), c.stays) << c.name;
  EXPECT_EQ(fs_test_get(victim / "keep.txt"), "keep");
  EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(victim)));
}

// A lock file excludes every other holder, in this process and in another one, until its holder
// lets go or dies; a missing folder is created for it.
TEST(FsFileLock, ExcludesOtherHoldersUntilReleased) {
  oxv::testing::TempHome home;
  const stdfs::path path = home.root() / "locks" / "one.lock";
  // The result has two layers: an error when the attempt itself failed, and an empty value when
  // someone else holds the lock. A lock is held only if both are filled.
  auto held = oxv::fs::FileLock::try_acquire(path);
  ASSERT_TRUE(held && *held) << (held ? "" : held.error());
  // A second attempt within the same process must be refused as well. Classic fcntl record locks
  // would grant it, as they belong to the process.
  auto second = oxv::fs::FileLock::try_acquire(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  // Another process sees the lock held.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child exits with 0 only if its attempt worked and found the lock taken; an error counts as
  // failure. Using _exit keeps it from destroying its copy of `held`, which is the parent's to
  // release.
  if (child == 0) {
    auto other = oxv::fs::FileLock::try_acquire(path);
    ::_exit(other && !*other ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Emptying the optional destroys the lock object and so lets go. The same path must then be free
  // to take again.
  held->reset();
  auto again = oxv::fs::FileLock::try_acquire(path);
  EXPECT_TRUE(again && *again);
}

}  // namespace
