// Scopes, plans and jobs of the converter over its socket, with the test double of the engines.
#include <sys/stat.h>
#include <unistd.h>

#include "common/crypto.h"
#include "converter_harness.h"

namespace converter_test {
namespace {

// A paired client with an input folder "in" and an output folder "out", each opened as a scope.
struct Desk {
  // The folders are made before their scopes are opened, and the client is set before scope()
  // runs, because scope() calls through it.
  explicit Desk(converter::AppOptions options = {}) : harness(std::move(options)) {
    client = harness.paired();
    in = harness.home.root() / "in";
    out = harness.home.root() / "out";
    fs::create_directories(in);
    fs::create_directories(out);
    in_scope = scope(in);
    out_scope = scope(out);
  }
  // Gives "" when the reply has no scope_id, so a refused open shows up later, in the calls that
  // pass the id on.
  std::string scope(const fs::path& path) {
    return client->call("converter.scope.open", {{"path", path.string()}, {"consent", true}}).value("scope_id", "");
  }
  // Returns the reply as it came, so a caller can look for a plan or for a refusal. The scopes are
  // fixed: the input is checked against "in" and the output against "out", whatever paths are
  // given. With overwrite false, an output that exists is refused.
  Json plan(const fs::path& input, const fs::path& output, const std::string& dst, Json params = Json::object(),
            const std::string& src = "auto") {
    return client->call("converter.plan.create", {{"input", input.string()},
                                                  {"output", output.string()},
                                                  {"input_scope_id", in_scope},
                                                  {"output_scope_id", out_scope},
                                                  {"src_format", src},
                                                  {"dst_format", dst},
                                                  {"params", params},
                                                  {"overwrite", false}});
  }
  // Plans, approves and submits; the submit result.
  Json convert(const fs::path& input, const fs::path& output, const std::string& dst) {
    const Json planned = plan(input, output, dst);
    EXPECT_TRUE(planned.contains("plan_id")) << planned.dump();
    // Approval needs both ids from the plan's reply, and the submit below repeats the same pair; a
    // submit before this step is refused.
    client->call("converter.plan.approve",
                 {{"plan_id", planned["plan_id"]}, {"approval_id", planned["approval_id"]}, {"decision", "approved"}});
    // The key comes from the output's file name, so roads.shp is submitted under "key-roads.shp".
    // Conversions on one desk need different output names to get different keys.
    return client->call("converter.job.submit", {{"plan_id", planned["plan_id"]},
                                                 {"approval_id", planned["approval_id"]},
                                                 {"idempotency_key", "key-" + output.filename().string()}});
  }
  // Whatever a job left in the output folder besides the named files.
  std::vector<std::string> work_folders() const {
    // Looks only at entries directly in the output folder whose name starts with ".oxvconv-", so
    // finished outputs beside them do not count.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(out))
      if (entry.path().filename().string().starts_with(".oxvconv-")) left.push_back(entry.path().filename());
    return left;
  }

  // Declared before the client, so it is built first and destroyed last: the client goes away
  // while the harness it talks to still exists.
  Harness harness;
  std::unique_ptr<Client> client;
  fs::path in, out;
  std::string in_scope, out_scope;
};

TEST(ConverterScopes, ProbeOnlyRegularFilesInsideTheSessionsScopes) {
  Desk desk;
  write_pdf(desk.in / "a.pdf", "succeed");
  fs::create_directories(desk.harness.home.root() / "secret");
  write_pdf(desk.harness.home.root() / "secret" / "s.pdf", "succeed");
  // The link lies inside the scope but its target does not; the refusal expected below is for
  // being a link, not for where it leads.
  fs::create_symlink(desk.harness.home.root() / "secret" / "s.pdf", desk.in / "link.pdf");
  // Opening a fifo for reading normally blocks until a writer comes, and none does here, so the
  // probe has to refuse it by its type instead of waiting for content.
  ASSERT_EQ(::mkfifo((desk.in / "fifo.pdf").c_str(), 0600), 0);

  const Json probed = desk.client->call("converter.input.probe",
                                        {{"scope_id", desk.in_scope}, {"path", (desk.in / "a.pdf").string()}, {"format_hint", nullptr}});
  EXPECT_EQ(probed.value("ok", false), true) << probed.dump();
  EXPECT_EQ(probed["format"], "pdf");
  EXPECT_EQ(probed["matches_extension"], true);
  EXPECT_EQ(probed["size_bytes"], fs::file_size(desk.in / "a.pdf"));
  EXPECT_EQ(probed["pages"], 1);

  // An engine that throws gives an internal error reply; the connection goes on.
  write_pdf(desk.in / "boom.pdf", "throw");
  // Sent with request() and the session fields written out, so that the whole reply can be
  // checked; -32603 is JSON-RPC's code for an internal error.
  const Json thrown = desk.client->request("converter.input.probe", {{"protocol_version", "1.0"},
                                                                     {"session_id", desk.client->session_id},
                                                                     {"scope_id", desk.in_scope},
                                                                     {"path", (desk.in / "boom.pdf").string()}});
  EXPECT_EQ(thrown["error"]["code"], -32603) << thrown.dump();
  EXPECT_NE(Client::error_text(thrown).find("engine fault"), std::string::npos);

  // With /dev itself as a scope, /dev/null lies inside it, so that case is refused for its file
  // type and not for its place.
  const std::string dev_scope = desk.scope("/dev");
  // The path with ".." starts with the scope's folder as text but resolves to secret/s.pdf, so
  // comparing prefixes alone would let it through. The relative "a.pdf" is refused although a file
  // of that name is in the scope.
  struct Case {
    std::string scope;
    fs::path path;
    std::string refusal;
  } cases[] = {{desk.in_scope, desk.harness.home.root() / "secret" / "s.pdf", "outside"},
               {desk.in_scope, desk.in / ".." / "secret" / "s.pdf", "outside"},
               {desk.in_scope, desk.in / "link.pdf", "link"},
               {desk.in_scope, desk.in / "fifo.pdf", "not a regular file"},
               {dev_scope, "/dev/null", "not a regular file"},
               {"scp_unknown", desk.in / "a.pdf", "unknown scope"},
               {desk.in_scope, "a.pdf", "absolute"}};
  for (const auto& c : cases) {
    const Json reply = desk.client->call("converter.input.probe", {{"scope_id", c.scope}, {"path", c.path.string()}});
    EXPECT_NE(Client::error_text(reply).find(c.refusal), std::string::npos) << c.path << " " << reply.dump();
  }

  const Json no_consent = desk.client->call("converter.scope.open", {{"path", desk.in.string()}, {"consent", false}});
  EXPECT_NE(Client::error_text(no_consent).find("consent"), std::string::npos);
  // A device cannot be a scope of its own, while a single regular file can: the next open gives a
  // scope of kind "file".
  const Json device = desk.client->call("converter.scope.open", {{"path", "/dev/null"}, {"consent", true}});
  EXPECT_NE(Client::error_text(device).find("neither"), std::string::npos) << device.dump();
  const Json opened = desk.client->call("converter.scope.open", {{"path", (desk.in / "a.pdf").string()}, {"consent", true}});
  EXPECT_EQ(opened["kind"], "file");
}

// The refused plans come first, then one plan is taken through approval and submission, with a
// wrong step tried before each right one to show that it does not spoil the plan.
TEST(ConverterPlans, ChecksThenApprovesAndSubmitsOnce) {
  Desk desk;
  write_pdf(desk.in / "a.pdf", "succeed");
  // PDF content under a .docx name: the format found in the content disagrees with the extension,
  // and the plan must be refused instead of believing either.
  write_pdf(desk.in / "named.docx", "succeed");
  // The temporary stream closes at the end of this statement, so the file is there before any plan
  // is asked for.
  std::ofstream(desk.out / "taken.docx") << "x";

  // Each case departs from an acceptable plan in one respect. Writing a.docx into "in" is refused
  // although the session has a scope there, because the plan names "out" as the output's scope.
  struct Case {
    fs::path input;
    fs::path output;
    std::string dst;
    Json params;
    std::string src;
    std::string refusal;
  } cases[] = {
      {desk.in / "a.pdf", desk.out / "a.docx", "docx", {{"max_depth", 3}}, "auto", "tiled 3D output is not available"},
      {desk.in / "a.pdf", desk.out / "a.docx", "docx", {{"classes_keep", {2}}}, "auto", "tiled 3D output"},
      {desk.in / "a.pdf", desk.out / "a.docx", "docx", {{"allow_zero_anchor", true}}, "auto", "tiled 3D output"},
      {desk.in / "named.docx", desk.out / "a.docx", "docx", Json::object(), "auto", "input is pdf but its name says docx"},
      {desk.in / "a.pdf", desk.out / "a.docx", "docx", Json::object(), "docx", "input is pdf but src_format says docx"},
      {desk.in / "a.pdf", desk.out / "taken.docx", "docx", Json::object(), "auto", "already exists"},
      {desk.in / "a.pdf", desk.in / "a.docx", "docx", Json::object(), "auto", "outside"},
      {desk.in / "a.pdf", desk.out / "a.png", "png", Json::object(), "auto", "no conversion from pdf to png"},
  };
  for (const auto& c : cases) {
    const Json reply = desk.plan(c.input, c.output, c.dst, c.params, c.src);
    EXPECT_NE(Client::error_text(reply).find(c.refusal), std::string::npos) << c.refusal << ": " << reply.dump();
  }

  // An existing folder as the output: the input's stem with the target's extension inside it.
  const Json planned = desk.plan(desk.in / "a.pdf", desk.out, "docx",
                                 {{"src_crs", nullptr}, {"max_depth", nullptr}, {"classes_keep", nullptr},
                                  {"allow_zero_anchor", false}});
  // Null and false for the tiled options count as not set, so this plan passes where 3, [2] and
  // true were refused above.
  ASSERT_TRUE(planned.contains("plan_id")) << planned.dump();
  EXPECT_EQ(planned["status"], "awaiting_approval");
  EXPECT_EQ(planned["output"], (desk.out / "a.docx").string());
  EXPECT_EQ(planned["route"], (Json{{"src", "pdf"}, {"dst", "docx"}, {"engine", "double"}}));

  // The approval id and the key are parameters so that the same plan can be submitted again with
  // either one changed.
  auto submit = [&](const Json& approval, const std::string& key) {
    return desk.client->call("converter.job.submit",
                             {{"plan_id", planned["plan_id"]}, {"approval_id", approval}, {"idempotency_key", key}});
  };
  // This refused submit does not use up "k1": the same key starts the job once the plan is
  // approved.
  EXPECT_NE(Client::error_text(submit(planned["approval_id"], "k1")).find("not approved"), std::string::npos);
  const Json wrong = desk.client->call("converter.plan.approve",
                                       {{"plan_id", planned["plan_id"]}, {"approval_id", "apr_x"}, {"decision", "approved"}});
  // A wrong approval id is refused without closing the plan, since the approval with the right id
  // still goes through next.
  EXPECT_NE(Client::error_text(wrong).find("approval id"), std::string::npos);
  const Json approved = desk.client->call(
      "converter.plan.approve", {{"plan_id", planned["plan_id"]}, {"approval_id", planned["approval_id"]}, {"decision", "approved"}});
  EXPECT_EQ(approved["status"], "approved");

  const Json first = submit(planned["approval_id"], "k1");
  ASSERT_TRUE(first.contains("job_id")) << first.dump();
  // Repeating a key gives back the job it started, so a client that lost the reply can send the
  // submit again. A new key for the same plan is refused instead of starting a second job.
  EXPECT_EQ(submit(planned["approval_id"], "k1")["job_id"], first["job_id"]);
  EXPECT_NE(Client::error_text(submit(planned["approval_id"], "k2")).find("already submitted"), std::string::npos);
  // The submit returns before the job has to be finished, so the output is looked for only after
  // this wait.
  EXPECT_EQ(wait_for_job(*desk.client, first["job_id"])["status"], "succeeded");
  // Only one job ran for the key: one output, no second attempt.
  EXPECT_TRUE(fs::exists(desk.out / "a.docx"));
}

TEST(ConverterJobs, SucceedsWithCompanionsEventsReportAndArtifact) {
  Desk desk;
  write_pdf(desk.in / "roads.pdf", "succeed");
  // Subscribed before the job is submitted, so that its snapshots are there to be read from the
  // start.
  const Json subscribed = desk.client->call("events.subscribe", {{"topics", {"converter.job.event"}}, {"after_sequence", 0}});
  ASSERT_TRUE(subscribed.contains("subscription_id")) << subscribed.dump();
  const Json submitted = desk.convert(desk.in / "roads.pdf", desk.out / "roads.shp", "shp");
  const std::string job_id = submitted.value("job_id", "");
  ASSERT_FALSE(job_id.empty()) << submitted.dump();

  // The events carry the job's snapshots up to its end.
  std::uint64_t cursor = 0;
  std::string last_status;
  // At most 50 rounds of up to two seconds' waiting each. Only "succeeded" ends the loop early, so
  // a job that failed runs out the rounds and is caught by the check after it.
  for (int round = 0; round < 50 && last_status != "succeeded"; ++round) {
    const Json batch = desk.client->call("events.next", {{"subscription_id", subscribed["subscription_id"]},
                                                         {"after_sequence", cursor}, {"wait_ms", 2000}, {"limit", 50}});
    ASSERT_TRUE(batch.contains("items")) << batch.dump();
    // The reply's next_sequence becomes the after_sequence of the next call; without moving it on,
    // the same events would be asked for again.
    cursor = batch["next_sequence"].get<std::uint64_t>();
    for (const auto& event : batch["items"]) {
      EXPECT_EQ(event["topic"], "converter.job.event");
      EXPECT_EQ(event["job"]["job_id"], job_id);
      // Each event overwrites the status, so the last one in the batch decides; an empty batch
      // leaves it as it was.
      last_status = event["job"]["status"];
    }
  }
  EXPECT_EQ(last_status, "succeeded");
  // Nothing new: the wait ends empty at its bound, the cursor stays.
  const Json quiet = desk.client->call("events.next", {{"subscription_id", subscribed["subscription_id"]},
                                                       {"after_sequence", cursor}, {"wait_ms", 100}, {"limit", 50}});
  // Compared with an empty array, so a null or missing member would fail as well.
  EXPECT_EQ(quiet["items"], Json::array());
  EXPECT_EQ(quiet["next_sequence"], cursor);

  // A shapefile is a set of files: the .shx index and the .dbf attributes have to arrive beside
  // the .shp.
  for (const char* name : {"roads.shp", "roads.shx", "roads.dbf"}) EXPECT_TRUE(fs::exists(desk.out / name)) << name;
  EXPECT_TRUE(desk.work_folders().empty());
  const Json job = desk.client->call("converter.job.get", {{"job_id", job_id}});
  for (const char* member : {"job_id", "plan_id", "status", "message", "progress", "src_format", "dst_format", "output",
                             "created_at", "updated_at"})
    EXPECT_TRUE(job.contains(member)) << member;
  const Json artifact = desk.client->call("converter.artifact.get", {{"job_id", job_id}});
  // The path, size and hash describe the .shp alone, while "files" counts the whole set of three.
  EXPECT_EQ(artifact["path"], (desk.out / "roads.shp").string());
  EXPECT_EQ(artifact["files"].size(), 3u);
  EXPECT_EQ(artifact["size_bytes"], fs::file_size(desk.out / "roads.shp"));
  EXPECT_EQ(artifact["sha256"], oxv::crypto::sha256_file_hex(desk.out / "roads.shp").value());
  const Json report = desk.client->call("converter.report.get", {{"job_id", job_id}});
  EXPECT_EQ(report["status"], "succeeded");
  EXPECT_EQ(report["engine"], "double");
  EXPECT_EQ(report["items"][0]["code"], "copied");
  EXPECT_EQ(desk.client->call("events.unsubscribe", {{"subscription_id", subscribed["subscription_id"]}})["unsubscribed"], true);
}

TEST(ConverterJobs, FailureTimeoutAndCancelLeaveNothingAtTheOutput) {
  converter::AppOptions quick;
  // Only the "timed" desk gets the one-second limit, so its hanging job ends by timeout. The other
  // desk keeps the default, which leaves its hanging job running long enough to be cancelled.
  quick.job_timeout = std::chrono::seconds(1);
  Desk timed(quick);
  Desk desk;
  write_pdf(timed.in / "slow.pdf", "hang");
  write_pdf(desk.in / "bad.pdf", "fail");
  write_pdf(desk.in / "boom.pdf", "throw");
  write_pdf(desk.in / "stuck.pdf", "hang");

  // The desk is held by reference, so the cases share two converters and run one after another. On
  // "desk" each job starts after another has failed, which also shows that a failure or a throwing
  // engine does not stop later jobs.
  struct Case {
    Desk& desk;
    std::string input;
    bool cancel;
    std::string status;
    std::string message;
  } cases[] = {{desk, "bad.pdf", false, "failed", "scripted failure"},
               {desk, "boom.pdf", false, "failed", "internal error: engine fault"},
               {timed, "slow.pdf", false, "failed", "timed out"},
               {desk, "stuck.pdf", true, "cancelled", ""}};
  for (auto& c : cases) {
    const fs::path output = c.desk.out / (fs::path(c.input).stem().string() + ".docx");
    const std::string job_id = c.desk.convert(c.desk.in / c.input, output, "docx").value("job_id", "");
    ASSERT_FALSE(job_id.empty()) << c.input;
    // The reply to the cancel must already say "cancelled"; the wait below then checks that this
    // status stays.
    if (c.cancel) {
      const Json cancelled = c.desk.client->call("converter.job.cancel", {{"job_id", job_id}});
      EXPECT_EQ(cancelled["status"], "cancelled") << cancelled.dump();
    }
    const Json job = wait_for_job(*c.desk.client, job_id);
    EXPECT_EQ(job["status"], c.status) << c.input << " " << job.dump();
    // The cancelled case has an empty text, which find() matches at position 0, so any message
    // passes there.
    EXPECT_NE(job.value("message", "").find(c.message), std::string::npos) << job.dump();
    EXPECT_FALSE(fs::exists(output)) << c.input;
    EXPECT_TRUE(c.desk.work_folders().empty()) << c.input;
    // A job that did not succeed has no artifact to give, but it still has a report with its final
    // status.
    EXPECT_NE(Client::error_text(c.desk.client->call("converter.artifact.get", {{"job_id", job_id}})), "");
    EXPECT_EQ(c.desk.client->call("converter.report.get", {{"job_id", job_id}})["status"], c.status);
  }
}

TEST(ConverterJobs, JobsCutShortByAStopEndInterrupted) {
  Desk desk;
  // A record a crashed converter left running, with its work folder.
  const fs::path work = desk.out / ".oxvconv-job_left";
  fs::create_directories(work);
  std::ofstream(work / "half.docx") << "half";
  // The record bears this client's session id, the same session that is resumed below and asks for
  // job_left. Its work_dir points at the folder made above, holding a half-written file.
  const Json record = {{"snapshot", {{"job_id", "job_left"}, {"plan_id", "plan_x"}, {"status", "running"}, {"message", ""},
                                     {"progress", 0}, {"src_format", "pdf"}, {"dst_format", "docx"},
                                     {"output", (desk.out / "half.docx").string()}, {"created_at", 1}, {"updated_at", 1}}},
                       {"session_id", desk.client->session_id},
                       {"work_dir", work.string()}};
  ASSERT_TRUE(oxv::fs::write_file_atomic(desk.harness.folders().state / "jobs" / "job_left.json", oxv::json::compact(record)));

  // A job running when the converter quits.
  write_pdf(desk.in / "stuck.pdf", "hang");
  const std::string running = desk.convert(desk.in / "stuck.pdf", desk.out / "stuck.docx", "docx").value("job_id", "");
  ASSERT_FALSE(running.empty());
  // Waits up to about five seconds, 500 polls 10 ms apart, for the job to be running; without this
  // the restart could come while it is still waiting to start.
  for (int i = 0; i < 500 && desk.client->call("converter.job.get", {{"job_id", running}})["status"] != "running"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // Copied out before the client is destroyed, because the id is needed again after the restart.
  const std::string session = desk.client->session_id;
  desk.client.reset();
  desk.harness.restart();
  // Connects anew and resumes the old session with its token instead of pairing again, as the jobs
  // belong to that session. The id is then set by hand so that the calls below are made in it.
  Client client(desk.harness.folders().socket);
  client.request("session.resume", {{"protocol_version", "1.0"}, {"session_id", session}, {"resume_token", desk.harness.resume_token}});
  client.session_id = session;
  // The literal is wrapped in std::string because the elements of a braced list in a range-for
  // must share one type.
  for (const std::string& job_id : {std::string("job_left"), running}) {
    const Json job = client.call("converter.job.get", {{"job_id", job_id}});
    EXPECT_EQ(job["status"], "interrupted") << job.dump();
    EXPECT_EQ(job["message"], "the converter stopped while this job ran");
  }
  // Covers both jobs: the planted folder with half.docx in it and whatever the hanging job had
  // made.
  EXPECT_TRUE(desk.work_folders().empty());
  EXPECT_FALSE(fs::exists(desk.out / "stuck.docx"));
}

}  // namespace
}  // namespace converter_test
