// The artifact store on a real office root: trusted folder walks, scope proof, field rules,
// registration (one and batch) with its caps, queries, quarantine changes, removal and session copies.
#include "artifact_store/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/text.h"
#include "support/temp_home.h"

namespace {

namespace fsys = std::filesystem;
using artifact_store::ArtifactLocation;
using artifact_store::ArtifactRegistration;
using artifact_store::ArtifactStore;
using artifact_store::LocationKind;
using artifact_store::ProvenanceStatus;
using artifact_store::QuarantineStatus;

// Makes the parent folders and replaces earlier content. The stream closes on return, so the bytes
// are on disk for the next call. Opening follows a symbolic link, so a test that wants a regular
// file in place of a link must remove the link first.
void ast_write(const fsys::path& path, std::string_view bytes) {
  fsys::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string ast_read(const fsys::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An office root with projects p1 and p2 (worktrees w1, w2) and sessions s1, s2 (of p1) and s3 (of p2).
struct AstFixture {
  // Must stay the first member: the paths below are built from it in declaration order, and it is
  // destroyed after them.
  oxv::testing::TempHome home;
  fsys::path office = home.root() / "office";
  fsys::path w1 = home.root() / "w1";
  fsys::path w2 = home.root() / "w2";

  AstFixture() {
    fsys::create_directories(w1);
    fsys::create_directories(w2);
    project("p1", w1.string());
    project("p2", w2.string());
    session("s1", "p1");
    session("s2", "p1");
    session("s3", "p2");
  }
  // Writing the same id again replaces the record, which lets the scope cases reuse `p9`. The
  // worktree is stored as given and is neither checked nor created.
  void project(const std::string& id, const std::string& worktree) {
    ast_write(office / "project" / (id + ".json"),
              oxv::json::pretty(oxv::Json{{"id", id}, {"title", "t"}, {"worktree", worktree}}));
  }
  void session(const std::string& id, const std::string& project_id) {
    ast_write(office / "session" / "info" / (id + ".json"),
              oxv::json::pretty(oxv::Json{{"id", id}, {"project_id", project_id}, {"title", "x"}}));
  }
  // Gives a registration that passes the field rules as it stands, so a test can change one field
  // and know which rule answered. The path is relative to the project's worktree, and the file
  // need not exist at this point.
  ArtifactRegistration reg(std::string path, std::string session_id = "s1", std::string project_id = "p1") const {
    ArtifactRegistration r;
    r.project_id = std::move(project_id);
    r.session_id = std::move(session_id);
    r.run_id = "run_1";
    r.tool_id = "fs_archive";
    r.provider_module_id = "com.oxvantis.core.desktop";
    r.media_type = "application/zip";
    r.location = ArtifactLocation{LocationKind::project_relative, std::move(path)};
    r.quarantine_status = QuarantineStatus::not_required;
    r.provenance_status = ProvenanceStatus::verified;
    r.provenance_summary = "Created from workspace content by fs_archive";
    return r;
  }
  // Location kind and status change together, since a quarantine location with `not_required` is
  // refused. The scope is fixed to p1 and s1.
  ArtifactRegistration quarantined(std::string path) const {
    ArtifactRegistration r = reg(std::move(path));
    r.location.kind = LocationKind::quarantine;
    r.quarantine_status = QuarantineStatus::pending;
    return r;
  }
  // Content registered with the quarantine kind has its path taken relative to this folder. The
  // path is only built here; `ast_write` creates the folder when a test needs it.
  fsys::path quarantine(const std::string& project_id = "p1", const std::string& session_id = "s1") const {
    return office / "artifact_registry" / "quarantine" / project_id / session_id;
  }
  // Single records lie directly in this folder as `<artifact_id>.json`, and those of a batch one
  // level deeper in a `batch_` folder.
  fsys::path records(const std::string& project_id = "p1", const std::string& session_id = "s1") const {
    return office / "artifact_registry" / "records" / project_id / session_id;
  }
};

TEST(ArtifactScope, TrustedWalkRefusesLinksAndBadComponents) {
  AstFixture f;
  using artifact_store::trusted_storage_dir;
  // Asking for creation covers the components below the root, not the root itself, which has to
  // exist already.
  auto missing = trusted_storage_dir(f.home.root() / "nowhere", {"a"}, true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("failed to resolve office root: ")) << missing.error();
  EXPECT_FALSE(fsys::exists(f.home.root() / "nowhere"));

  // Without creating, the first missing level ends the walk unchecked.
  fsys::create_directories(f.office / "artifact_registry");
  auto planned = trusted_storage_dir(f.office, {"artifact_registry", "records", "p1", "s1"}, false);
  ASSERT_TRUE(planned) << planned.error();
  EXPECT_EQ(*planned, fsys::canonical(f.office) / "artifact_registry/records/p1/s1");
  EXPECT_FALSE(fsys::exists(f.office / "artifact_registry/records"));

  // Each component must be one plain name. `a/../b` would end up at an ordinary place, yet it is
  // refused like the others because it holds separators.
  for (const std::string bad : {"..", ".", "/abs", "", "a/../b"}) {
    auto walked = trusted_storage_dir(f.office, {"artifact_registry", bad}, true);
    ASSERT_FALSE(walked) << bad;
    EXPECT_EQ(walked.error(), "invalid artifact storage component") << bad;
  }

  // A link is refused even when it points inside the root.
  fsys::create_directories(f.office / "real");
  // This removes the folder only because it is empty, so it also relies on the walks above having
  // left nothing in it.
  fsys::remove(f.office / "artifact_registry");
  fsys::create_directory_symlink(f.office / "real", f.office / "artifact_registry");
  auto linked = trusted_storage_dir(f.office, {"artifact_registry", "records"}, true);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "artifact storage path is not a trusted directory: " +
                                (fsys::canonical(f.office) / "artifact_registry").string());
  // The walk has to stop at the link before it creates the next level, or `records` would appear
  // in the link's target.
  EXPECT_FALSE(fsys::exists(f.office / "real" / "records"));
}

TEST(ArtifactScope, IdRuleAndScopeProof) {
  using artifact_store::validate_scope_id;
  // The length limit is 128, so 129 letters fail. Underscore and hyphen are fine inside an id, but
  // a leading underscore is not, and neither is a dot, a slash or a letter outside ASCII.
  struct IdCase {
    std::string id;
    bool ok;
  } ids[] = {{std::string(128, 'a'), true}, {std::string(129, 'a'), false}, {"_x", false},  {"a.b", false},
             {"a-b_c9", true},              {"", false},                    {"a/b", false}, {"é", false}};
  for (const auto& c : ids) {
    auto checked = validate_scope_id("project_id", c.id);
    EXPECT_EQ(checked.has_value(), c.ok) << c.id;
    if (!checked) {
      EXPECT_EQ(checked.error(), "invalid project_id");
    }
  }

  AstFixture f;
  auto scope = artifact_store::resolve_scope(f.office, "p1", "s1");
  ASSERT_TRUE(scope) << scope.error();
  // The worktree comes back in canonical form, so the expected path has to be resolved too in case
  // the temporary folder is reached through a link.
  EXPECT_EQ(scope->worktree, fsys::canonical(f.w1));

  const fsys::path file = f.home.root() / "file.txt";
  ast_write(file, "x");
  const fsys::path p9 = f.office / "project" / "p9.json";
  // The cases share one office root and run in order. `s9` must still be absent for "unknown
  // session", and the next case creates it for those that follow. An empty `error` marks a case
  // that has to succeed. The oversized record is valid JSON followed by 262144 spaces, so its own
  // text pushes it over the limit.
  struct ScopeCase {
    std::string name;
    std::function<void()> arrange;
    std::string project, session, error;
  } cases[] = {
      {"unknown project", [] {}, "p8", "s1", "project not found"},
      {"other session's project", [] {}, "p2", "s1", "session does not belong to project"},
      {"unknown session", [] {}, "p1", "s9", "session not found"},
      {"spaces around worktree", [&] { f.project("p9", "  " + f.w1.string() + " "); f.session("s9", "p9"); }, "p9",
       "s9", ""},
      {"relative worktree", [&] { f.project("p9", "rel/dir"); }, "p9", "s9", "project worktree must be absolute"},
      {"worktree is a file", [&] { f.project("p9", file.string()); }, "p9", "s9", "project worktree is not a directory"},
      {"no worktree", [&] { ast_write(p9, R"({"id":"p9"})"); }, "p9", "s9",
       "invalid project record: failed to parse " + p9.string() + ": missing field `worktree`"},
      {"id mismatch", [&] { ast_write(p9, R"({"id":"p8","worktree":"/"})"); }, "p9", "s9",
       "project record id does not match project_id"},
      {"oversized", [&] { ast_write(p9, R"({"id":"p9","worktree":"/"})" + std::string(262144, ' ')); }, "p9", "s9",
       "invalid project record: " + p9.string() + " exceeds JSON size limit"},
      {"link to a record", [&] {
         // The old record has to go first, as a link cannot be created over an existing name. The
         // target holds a record with the right id and an absolute worktree, which leaves the link
         // as the reason for the refusal.
         fsys::remove(p9);
         ast_write(f.home.root() / "elsewhere.json", R"({"id":"p9","worktree":"/"})");
         fsys::create_symlink(f.home.root() / "elsewhere.json", p9);
       }, "p9", "s9", "invalid project record: " + p9.string() + " is not a regular JSON file"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto resolved = artifact_store::resolve_scope(f.office, c.project, c.session);
    if (c.error.empty()) {
      EXPECT_TRUE(resolved) << c.name << ": " << resolved.error();
    } else {
      ASSERT_FALSE(resolved) << c.name;
      EXPECT_EQ(resolved.error(), c.error) << c.name;
    }
  }
  // Exactly at the limit the record is read.
  const std::string body = R"({"id":"p9","worktree":")" + f.w1.string() + R"("})";
  // After the last case `p9` is a link. Without this removal the write would go through it to
  // `elsewhere.json`, and the record would be refused as a link again.
  fsys::remove(p9);
  // The padding fills the file up to exactly 262144 bytes, counting the JSON text itself, so one
  // more byte would be too many.
  ast_write(p9, body + std::string(262144 - body.size(), ' '));
  EXPECT_TRUE(artifact_store::resolve_scope(f.office, "p9", "s9"));
}

TEST(ArtifactRecordRules, FieldRulesRefuseWhatTheyMust) {
  // Each case breaks one field of a valid registration. The C1 case holds the two UTF-8 bytes of
  // U+0085, and its literal is split so that the letter `b` is not read as part of the hex escape.
  // The long summary has 8193 characters, one over the limit.
  struct Case {
    std::string name;
    std::function<void(ArtifactRegistration&)> change;
    std::string error;
  } cases[] = {
      {"dotdot", [](auto& r) { r.location.path = "a/../b.zip"; }, "invalid artifact relative path"},
      {"dot", [](auto& r) { r.location.path = "./b.zip"; }, "invalid artifact relative path"},
      {"leading slash", [](auto& r) { r.location.path = "/b.zip"; }, "invalid artifact relative path"},
      {"trailing slash", [](auto& r) { r.location.path = "b/"; }, "invalid artifact relative path"},
      {"double slash", [](auto& r) { r.location.path = "a//b.zip"; }, "invalid artifact relative path"},
      {"backslash", [](auto& r) { r.location.path = "a\\b.zip"; }, "invalid artifact relative path"},
      {"colon", [](auto& r) { r.location.path = "c:b.zip"; }, "invalid artifact relative path"},
      {"tab", [](auto& r) { r.location.path = "a\tb.zip"; }, "invalid artifact relative path"},
      {"C1 control", [](auto& r) { r.location.path = "a\xC2\x85" "b"; }, "invalid artifact relative path"},
      {"upper media", [](auto& r) { r.media_type = "Application/zip"; }, "invalid media_type"},
      {"media parameter", [](auto& r) { r.media_type = "text/plain; charset=utf-8"; }, "invalid media_type"},
      {"two slashes", [](auto& r) { r.media_type = "a/b/c"; }, "invalid media_type"},
      {"pending in project", [](auto& r) { r.quarantine_status = QuarantineStatus::pending; },
       "quarantine_status does not match artifact location"},
      {"rejected in project", [](auto& r) { r.quarantine_status = QuarantineStatus::rejected; },
       "quarantine_status does not match artifact location"},
      {"not_required in quarantine", [](auto& r) { r.location.kind = LocationKind::quarantine; },
       "quarantine_status does not match artifact location"},
      {"blank summary", [](auto& r) { r.provenance_summary = "   "; }, "invalid artifact provenance summary"},
      {"long summary", [](auto& r) { r.provenance_summary = std::string(8193, 's'); },
       "invalid artifact provenance summary"},
      {"empty digest", [](auto& r) { r.provider_digest = ""; }, "invalid provider_digest"},
      {"run id with dotdot", [](auto& r) { r.run_id = "run..1"; }, "invalid run_id"},
      {"empty run id", [](auto& r) { r.run_id = ""; }, "invalid run_id"},
      {"tool id with slash", [](auto& r) { r.tool_id = "a/b"; }, "invalid tool_id"},
  };
  AstFixture f;
  ArtifactStore store(f.office);
  // The content does not exist: every refusal comes before the file is looked at.
  for (const auto& c : cases) {
    // With the file missing, a rule that failed to fire would show up as an error about resolving
    // the path instead of the expected text.
    ArtifactRegistration r = f.reg("missing.zip");
    c.change(r);
    auto registered = store.register_artifact(r);
    ASSERT_FALSE(registered) << c.name;
    EXPECT_EQ(registered.error(), c.error) << c.name;
  }
  // The accepted registrations get past the field rules, so from here on the content has to exist.
  ast_write(f.w1 / "out.zip", "zip");
  // In the project, `approved` is allowed although `pending` and `rejected` are not. The summary
  // at the limit has 8194 characters with its two spaces and 8192 without, which shows that length
  // is measured after trimming.
  struct Accepted {
    std::string name;
    std::function<void(ArtifactRegistration&)> change;
  } accepted[] = {
      {"approved in project", [](auto& r) { r.quarantine_status = QuarantineStatus::approved; }},
      {"trimmed media", [](auto& r) { r.media_type = "  application/zip "; }},
      {"summary at limit", [](auto& r) { r.provenance_summary = " " + std::string(8192, 's') + " "; }},
  };
  for (const auto& c : accepted) {
    ArtifactRegistration r = f.reg("out.zip");
    c.change(r);
    auto registered = store.register_artifact(r);
    ASSERT_TRUE(registered) << c.name << ": " << registered.error();
    EXPECT_EQ(registered->media_type, "application/zip");
    // The stored summary is the trimmed one, not the text the caller passed.
    EXPECT_EQ(registered->provenance.summary, oxv::text::trim(r.provenance_summary));
  }
}

TEST(ArtifactStoreRegister, FilesAMeasuredRecordAndNeverReplacesOne) {
  AstFixture f;
  ArtifactStore store(f.office);
  ast_write(f.w1 / "dir" / "out.zip", "archive bytes");
  auto first = store.register_artifact(f.reg("dir/out.zip"));
  ASSERT_TRUE(first) << first.error();
  // The same path with the same bytes gets a second record with an id of its own; the digest is
  // not used to merge them.
  auto second = store.register_artifact(f.reg("dir/out.zip"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->artifact_id, second->artifact_id);
  EXPECT_EQ(first->sha256, oxv::crypto::sha256_hex("archive bytes"));
  EXPECT_EQ(first->sha256, second->sha256);
  // The size is measured from the file: `archive bytes` is 13 bytes long.
  EXPECT_EQ(first->size_bytes, 13u);
  EXPECT_TRUE(first->artifact_id.starts_with("art_"));
  // Index 4 is just past `art_`. The next underscore has to be the one that opens `_<pid>_`, so a
  // single piece without underscores stands between the prefix and the process id.
  EXPECT_EQ(first->artifact_id.find('_', 4), first->artifact_id.find("_" + std::to_string(::getpid()) + "_"));

  const std::string text = ast_read(f.records() / (first->artifact_id + ".json"));
  // The file must match the record's own JSON byte for byte, with no newline at the end, and an
  // unset digest leaves its key out altogether.
  EXPECT_EQ(text, oxv::json::pretty(first->to_json_value()));
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.find("provider_digest"), std::string::npos);
  auto parsed = oxv::json::parse(text);
  ASSERT_TRUE(parsed);
  std::vector<std::string> keys;
  // Parsing keeps the keys in file order, so this checks the order they were written in as well as
  // the set of names.
  for (const auto& item : parsed->items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "artifact_id", "project_id", "session_id", "run_id",
                                            "tool_id", "provider_module_id", "sha256", "media_type", "size_bytes",
                                            "location", "quarantine_status", "provenance", "created_at_ms"}));
  EXPECT_EQ((*parsed)["location"], (oxv::Json{{"kind", "project_relative"}, {"path", "dir/out.zip"}}));
  EXPECT_EQ((*parsed)["provenance"],
            (oxv::Json{{"status", "verified"}, {"summary", "Created from workspace content by fs_archive"}}));

  // A digest given by the caller is trimmed and stored.
  ArtifactRegistration with_digest = f.reg("dir/out.zip");
  with_digest.provider_digest = " " + std::string(64, 'a') + " ";
  auto third = store.register_artifact(with_digest);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->provider_digest, std::string(64, 'a'));

  // No temporary name is left behind.
  for (const auto& entry : fsys::directory_iterator(f.records())) {
    EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
  }
}

TEST(ArtifactStoreRegister, ContentMustStayInsideItsRoot) {
  AstFixture f;
  ArtifactStore store(f.office);
  // Lies beside the worktree, not in it, so it can be reached from there through the link alone.
  ast_write(f.home.root() / "outside.txt", "secret");
  ast_write(f.w1 / "inside.txt", "fine");
  // Both names are links inside the worktree. By default what counts is where the link ends:
  // `escape.txt` leaves the root and is refused, while `alias.txt` stays inside and is accepted.
  fsys::create_symlink(f.home.root() / "outside.txt", f.w1 / "escape.txt");
  fsys::create_symlink(f.w1 / "inside.txt", f.w1 / "alias.txt");
  fsys::create_directories(f.w1 / "folder");

  struct Case {
    std::string path;
    // A prefix is enough here, because the error for a missing file goes on with more text after
    // the colon.
    std::string error_prefix;
  } cases[] = {{"escape.txt", "artifact path escapes its allowed root"},
               {"missing.txt", "failed to resolve artifact path: "},
               {"folder", "artifact path is not a regular file"}};
  for (const auto& c : cases) {
    auto registered = store.register_artifact(f.reg(c.path));
    ASSERT_FALSE(registered) << c.path;
    EXPECT_TRUE(registered.error().starts_with(c.error_prefix)) << registered.error();
  }
  auto alias = store.register_artifact(f.reg("alias.txt"));
  ASSERT_TRUE(alias) << alias.error();
  // The digest is that of the file behind the link.
  EXPECT_EQ(alias->sha256, oxv::crypto::sha256_hex("fine"));
}

// A producer that has just written its file asks for it to be reached without any link: a link at the
// file or on its way, even one that stays inside the tree, is refused by name, and a FIFO is refused
// without the registration waiting on it.
TEST(ArtifactStoreRegister, WithoutLinksTheContentIsReachedOnlyThroughFolders) {
  AstFixture f;
  ArtifactStore store(f.office);
  ast_write(f.home.root() / "outside" / "report.md", "secret");
  ast_write(f.w1 / "reports" / "report.md", "mine");
  fsys::create_symlink(f.w1 / "reports" / "report.md", f.w1 / "reports" / "alias.md");
  // `linked` leads out of the worktree and `inner` leads to a folder within it. With
  // `refuse_links` set both get the same error, so staying inside the root is no excuse here.
  fsys::create_directory_symlink(f.home.root() / "outside", f.w1 / "linked");
  fsys::create_directory_symlink(f.w1 / "reports", f.w1 / "inner");
  // Opening a FIFO for reading normally blocks until a writer comes. None ever does here, so a
  // blocking open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((f.w1 / "reports" / "pipe.md").c_str(), 0600), 0);
  // Differs from a plain registration in the one flag, so the results can be set against those of
  // the test above.
  const auto without_links = [&](const std::string& path) {
    ArtifactRegistration r = f.reg(path);
    r.refuse_links = true;
    return store.register_artifact(r);
  };
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {{"reports/alias.md", "artifact path meets a symbolic link or a swapped folder: reports/alias.md"},
               {"linked/report.md", "artifact path meets a symbolic link or a swapped folder: linked/report.md"},
               {"inner/report.md", "artifact path meets a symbolic link or a swapped folder: inner/report.md"},
               {"reports/pipe.md", "artifact path is not a regular file"},
               {"reports", "artifact path is not a regular file"}};
  for (const auto& c : cases) {
    auto registered = without_links(c.path);
    ASSERT_FALSE(registered) << c.path;
    EXPECT_EQ(registered.error(), c.error);
  }
  // `rfind` with position 0 can match only at the start, so this asks whether the error begins
  // with that text. A missing file keeps its usual error and is not reported as a link.
  EXPECT_EQ(without_links("reports/missing.md").error().rfind("failed to resolve artifact path: ", 0), 0u);
  // None of the refusals above may leave a record behind.
  EXPECT_TRUE(store.list("p1", "s1")->empty());
  // Reached through real folders alone, the file registers as usual. Its digest is that of `mine`,
  // not of the file with the same name outside the worktree.
  auto registered = without_links("reports/report.md");
  ASSERT_TRUE(registered) << registered.error();
  EXPECT_EQ(registered->sha256, oxv::crypto::sha256_hex("mine"));
  EXPECT_EQ(registered->size_bytes, 4u);
}

TEST(ArtifactStoreRegister, SizeCapAndRecordCountCap) {
  AstFixture f;
  // The default cap, with a sparse file one byte over it: refused before a byte is read.
  const fsys::path big = f.w1 / "big.bin";
  ast_write(big, "");
  // Extending the file sets its length without writing half a gigabyte of data, which keeps the
  // test quick.
  fsys::resize_file(big, artifact_store::kDefaultMaxArtifactBytes + 1);
  ArtifactStore defaults(f.office);
  // The literals pin the defaults, so changing a constant in the store has to be matched here.
  // 536870912 bytes are 512 MiB.
  EXPECT_EQ(defaults.max_artifact_bytes(), 536870912u);
  EXPECT_EQ(defaults.max_records(), 4096u);
  EXPECT_EQ(defaults.register_artifact(f.reg("big.bin")).error(), "artifact exceeds size limit");

  // The boundary itself on a small cap.
  ArtifactStore small(f.office, 10, 5);
  ast_write(f.w1 / "ten.bin", std::string(10, 'x'));
  ast_write(f.w1 / "eleven.bin", std::string(11, 'x'));
  EXPECT_TRUE(small.register_artifact(f.reg("ten.bin")));
  EXPECT_EQ(small.register_artifact(f.reg("eleven.bin")).error(), "artifact exceeds size limit");

  // One record is in; a batch of 4 fills the scope, a batch of 5 would not fit and stores nothing.
  std::vector<ArtifactRegistration> five(5, f.reg("ten.bin"));
  EXPECT_EQ(small.register_batch(five).error(), "artifact record count limit exceeded");
  EXPECT_EQ(small.list("p1", "s1")->size(), 1u);
  std::vector<ArtifactRegistration> four(4, f.reg("ten.bin"));
  auto batch = small.register_batch(four);
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(batch->size(), 4u);
  // Records inside the batch folder count as well: one single record and four from the batch make
  // five, so the next one is refused.
  EXPECT_EQ(small.register_artifact(f.reg("ten.bin")).error(), "artifact record count limit exceeded");
}

TEST(ArtifactStoreRegister, BatchIsOneScopeAllOrNothing) {
  AstFixture f;
  ArtifactStore store(f.office);
  // Nothing is touched for an empty batch, not even a missing root.
  ArtifactStore rootless(f.home.root() / "no-office");
  auto empty = rootless.register_batch({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  ast_write(f.w1 / "a.txt", "a");
  ast_write(f.w1 / "b.txt", "b");
  // Both files exist and both sessions belong to p1, so the difference in session alone causes the
  // refusal.
  auto spans = store.register_batch({f.reg("a.txt"), f.reg("b.txt", "s2")});
  ASSERT_FALSE(spans);
  EXPECT_EQ(spans.error(), "artifact registration batch spans multiple project/session scopes");
  // The first item is valid and the second has no file. The empty list afterwards shows that the
  // first was not kept on its own.
  auto bad = store.register_batch({f.reg("a.txt"), f.reg("gone.txt")});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(store.list("p1", "s1")->empty());

  auto batch = store.register_batch({f.reg("a.txt"), f.reg("b.txt")});
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_EQ(batch->size(), 2u);
  // Results come back in the order of the request, which lets a caller match them by index.
  EXPECT_EQ((*batch)[0].sha256, oxv::crypto::sha256_hex("a"));
  EXPECT_EQ((*batch)[1].sha256, oxv::crypto::sha256_hex("b"));
  std::vector<fsys::path> batch_dirs;
  // The single entry holds both records, and it also shows that the two refused batches left no
  // folder among the records.
  for (const auto& entry : fsys::directory_iterator(f.records())) batch_dirs.push_back(entry.path());
  ASSERT_EQ(batch_dirs.size(), 1u);
  EXPECT_TRUE(batch_dirs[0].filename().string().starts_with("batch_"));
  EXPECT_TRUE(fsys::exists(batch_dirs[0] / ((*batch)[1].artifact_id + ".json")));
  // The staging folder itself remains, since `is_empty` would throw on a missing path, but nothing
  // from the failed or the finished batches is left in it.
  EXPECT_TRUE(fsys::is_empty(f.office / "artifact_registry" / "staging" / "p1" / "s1"));

  // A record of a batch is found, approved and removed like any other.
  auto got = store.get("p1", "s1", (*batch)[0].artifact_id);
  // Two levels are checked: the outer result tells whether the query worked, the inner one whether
  // the record was found. An unknown id is a success with nothing inside.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (*batch)[0]);
  // Removal by id has to look into the batch folder too, as the caller does not say where the
  // record lies.
  EXPECT_TRUE(*store.remove("p1", "s1", (*batch)[0].artifact_id));
}

TEST(ArtifactStoreQueries, ListGetRemoveAndRecordChecks) {
  AstFixture f;
  ArtifactStore store(f.office);
  // A scope without records lists as empty and creates nothing.
  auto none = store.list("p1", "s1");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(fsys::exists(f.office / "artifact_registry"));
  // Not found is no error here: the outer result is dereferenced and the value inside is empty. A
  // malformed id or an unknown session, as in the next lines, does fail.
  EXPECT_FALSE(*store.get("p1", "s1", "art_1"));
  EXPECT_EQ(store.get("p1", "s1", "bad.id").error(), "invalid artifact_id");
  EXPECT_EQ(store.get("p1", "s9", "art_1").error(), "session not found");

  ast_write(f.w1 / "a.txt", "a");
  auto a = store.register_artifact(f.reg("a.txt"));
  auto b = store.register_artifact(f.reg("a.txt"));
  ASSERT_TRUE(a && b);
  // Equal times list with the larger id first; otherwise the newest first.
  auto rewrite = [&](const artifact_store::ArtifactRecord& r, uint64_t created) {
    auto copy = r;
    copy.created_at_ms = created;
    ast_write(f.records() / (r.artifact_id + ".json"), oxv::json::pretty(copy.to_json_value()));
  };
  rewrite(*a, 1000);
  rewrite(*b, 1000);
  auto listed = store.list("p1", "s1");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  // With both times at 1000 the ids decide, compared as strings, so the expected first one is
  // worked out rather than assumed to be the later registration.
  EXPECT_EQ((*listed)[0].artifact_id, std::max(a->artifact_id, b->artifact_id));
  rewrite(*a, 2000);
  EXPECT_EQ(store.list("p1", "s1")->front().artifact_id, a->artifact_id);

  // A record under another id's name, or in another session's folder, is refused.
  fsys::rename(f.records() / (b->artifact_id + ".json"), f.records() / "art_renamed.json");
  EXPECT_EQ(store.list("p1", "s1").error(), "artifact record filename does not match artifact_id");
  EXPECT_EQ(store.get("p1", "s1", "art_renamed").error(), "artifact record id does not match request");
  fsys::create_directories(f.records("p1", "s2"));
  // The file gets its right name back on the way to s2. That satisfies the name check, so the
  // session id stored inside is what the listing refuses.
  fsys::rename(f.records() / "art_renamed.json", f.records("p1", "s2") / (b->artifact_id + ".json"));
  EXPECT_EQ(store.list("p1", "s2").error(), "artifact record belongs to a different project or session");

  // Removal deletes the record only.
  EXPECT_TRUE(*store.remove("p1", "s1", a->artifact_id));
  EXPECT_FALSE(*store.remove("p1", "s1", a->artifact_id));
  EXPECT_TRUE(fsys::exists(f.w1 / "a.txt"));
}

TEST(ArtifactStoreQueries, QuarantineStateMachineAndHostAccess) {
  AstFixture f;
  ArtifactStore store(f.office);
  // quarantine_dir names the folder without creating it.
  auto qdir = store.quarantine_dir("p1", "s1");
  ASSERT_TRUE(qdir) << qdir.error();
  EXPECT_FALSE(fsys::exists(*qdir));
  EXPECT_EQ(store.quarantine_dir("p1", "s9").error(), "session not found");

  // This write creates the folder that `quarantine_dir` merely named. Quarantined content has to
  // be there before it is registered, with its path given relative to that folder.
  ast_write(f.quarantine() / "dl" / "one.pdf", "one");
  ast_write(f.quarantine() / "two.pdf", "two");
  ast_write(f.w1 / "p.txt", "p");
  auto one = store.register_artifact(f.quarantined("dl/one.pdf"));
  auto two = store.register_artifact(f.quarantined("two.pdf"));
  auto plain = store.register_artifact(f.reg("p.txt"));
  ASSERT_TRUE(one && two && plain) << (one ? "" : one.error());

  // Host access is refused while the status is pending. A project file with `not_required` needs
  // no approval, but it cannot be given one either.
  EXPECT_EQ(store.resolve_content("p1", "s1", one->artifact_id).error(), "artifact is not approved for host access");
  EXPECT_EQ(store.approve_quarantine("p1", "s1", plain->artifact_id).error(), "artifact is not quarantined");
  EXPECT_EQ(store.approve_quarantine("p1", "s1", "art_none").error(), "artifact not found");

  // A decision is possible only from pending and is made once. Approving `one` again fails, and so
  // does rejecting `two` again, with the same error.
  auto approved = store.approve_quarantine("p1", "s1", one->artifact_id);
  ASSERT_TRUE(approved) << approved.error();
  EXPECT_EQ(approved->quarantine_status, QuarantineStatus::approved);
  EXPECT_EQ(store.approve_quarantine("p1", "s1", one->artifact_id).error(), "artifact quarantine status is not pending");
  // What comes back is the canonical path of the file in the quarantine folder; approval does not
  // move it into the worktree.
  auto resolved = store.resolve_content("p1", "s1", one->artifact_id);
  ASSERT_TRUE(resolved && *resolved) << (resolved ? "" : resolved.error());
  EXPECT_EQ((*resolved)->path, fsys::canonical(f.quarantine() / "dl" / "one.pdf"));

  EXPECT_TRUE(store.reject_quarantine("p1", "s1", two->artifact_id));
  EXPECT_EQ(store.reject_quarantine("p1", "s1", two->artifact_id).error(), "artifact quarantine status is not pending");
  EXPECT_EQ(store.resolve_content("p1", "s1", two->artifact_id).error(), "artifact is not approved for host access");
  // The rejected record stays in the store with its new status and can still be queried; just its
  // content is withheld.
  EXPECT_EQ(store.get("p1", "s1", two->artifact_id)->value().quarantine_status, QuarantineStatus::rejected);

  // Host access checks that the content is still the registered one.
  ast_write(f.quarantine() / "dl" / "one.pdf", "changed");
  EXPECT_EQ(store.resolve_content("p1", "s1", one->artifact_id).error(), "artifact content changed after registration");
  // This record passes the status check without approval, so the error comes from the missing file
  // itself.
  fsys::remove(f.w1 / "p.txt");
  EXPECT_TRUE(store.resolve_content("p1", "s1", plain->artifact_id).error().starts_with(
      "failed to resolve artifact path: "));
  // An unknown id gives an empty result here, whereas `approve_quarantine` reports `artifact not
  // found` as an error.
  EXPECT_FALSE(*store.resolve_content("p1", "s1", "art_none"));
}

TEST(ArtifactStoreQueries, SessionCopyRemapsPathsAndCopiesQuarantine) {
  AstFixture f;
  // The record cap of 3 lets the first copy of two records fit and the second one fail.
  ArtifactStore store(f.office, artifact_store::kDefaultMaxArtifactBytes, 3);
  ast_write(f.w1 / "old" / "a.txt", "a");
  ast_write(f.w1 / "keep.txt", "k");
  // No record is ever made for this file. That it is copied all the same shows that the copy takes
  // the quarantine folder as a whole, not the files named by records.
  ast_write(f.quarantine() / "q" / "dl.bin", "q");
  // The link points at the temporary home, which contains the office itself. Following it would
  // pull in files from far outside the quarantine folder, so the copy has to leave it out.
  fsys::create_symlink(f.home.root(), f.quarantine() / "link");
  auto a = store.register_artifact(f.reg("old/a.txt"));
  auto keep = store.register_artifact(f.reg("keep.txt"));
  ASSERT_TRUE(a && keep);

  // Copying a session onto itself does nothing and reports 0, so its records are not doubled or
  // counted against the cap.
  EXPECT_EQ(*store.copy_session_records_into("p1", "s1", "p1", "s1", {}), 0u);

  // The map goes from old path to new path. `keep.txt` is not listed and keeps its path. The
  // second worktree holds neither file, so copying records does not require their project content
  // to be there.
  auto copied = store.copy_session_records_into("p1", "s1", "p2", "s3", {{"old/a.txt", "new/a.txt"}});
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, 2u);
  auto target = store.get("p2", "s3", a->artifact_id);
  ASSERT_TRUE(target && *target) << (target ? "" : target.error());
  EXPECT_EQ((*target)->location.path, "new/a.txt");
  EXPECT_EQ((*target)->project_id, "p2");
  // The copy keeps the artifact id and the creation time, so it lists in the same order as the
  // source, while the project id becomes that of the target.
  EXPECT_EQ((*target)->created_at_ms, a->created_at_ms);
  EXPECT_EQ(store.get("p2", "s3", keep->artifact_id)->value().location.path, "keep.txt");
  EXPECT_EQ(ast_read(f.quarantine("p2", "s3") / "q" / "dl.bin"), "q");
  EXPECT_FALSE(fsys::exists(f.quarantine("p2", "s3") / "link"));
  // The source session keeps its records; this is a copy and not a move.
  EXPECT_EQ(store.list("p1", "s1")->size(), 2u);

  // The target has 2 of 3 records: the next copy of 2 does not fit, after the quarantine files went.
  fsys::remove_all(f.quarantine("p2", "s3") / "q");
  auto full = store.copy_session_records_into("p1", "s1", "p2", "s3", {});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "artifact record count limit exceeded");
  EXPECT_TRUE(fsys::exists(f.quarantine("p2", "s3") / "q" / "dl.bin"));
  // The failed copy adds no records, but the quarantine files it brought along stay, so a failure
  // does not put everything back.
  EXPECT_EQ(store.list("p2", "s3")->size(), 2u);
}

TEST(ArtifactRecordRules, StatusesFromIpcArguments) {
  using artifact_store::quarantine_status_from_json_value;
  // Null is accepted and means that no status was given: the outer result succeeds and holds an
  // empty optional.
  EXPECT_EQ(*quarantine_status_from_json_value(nullptr), std::nullopt);
  EXPECT_EQ(*quarantine_status_from_json_value("approved"), QuarantineStatus::approved);
  // A status may also be an object whose one key is the name and whose value is null. A second
  // key, a value other than null, an unknown name or a number is refused.
  EXPECT_EQ(*quarantine_status_from_json_value(oxv::Json{{"pending", nullptr}}), QuarantineStatus::pending);
  for (const oxv::Json& bad : {oxv::Json(3), oxv::Json{{"pending", nullptr}, {"approved", nullptr}},
                               oxv::Json("waiting"), oxv::Json{{"pending", 1}}}) {
    EXPECT_FALSE(quarantine_status_from_json_value(bad)) << bad.dump();
  }
  EXPECT_EQ(*artifact_store::provenance_status_from_json_value("declared"), ProvenanceStatus::declared);
}

}  // namespace
