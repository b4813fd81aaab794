// The real oxvantis-converter program: started over a temporary home, it prints its pairing link,
// pairs over its socket, answers a second start with a fresh link, and quits cleanly on SIGTERM.
#include <signal.h>

#include "common/process.h"
#include "converter_harness.h"
#include "support/child_output.h"

namespace converter_test {
namespace {

// Gives "" for a line without the expected prefix, so the callers' check for an empty id catches
// wrong output and prints it. Everything after the prefix is the id: a link ending in
// "request=abc" gives "abc".
std::string request_id_of(const std::string& link) {
  const std::string prefix = "oxvantis://converter/connect?request=";
  return link.starts_with(prefix) ? link.substr(prefix.size()) : "";
}

TEST(ConverterProgram, PairsAnswersASecondStartAndQuitsOnSigterm) {
  oxv::testing::TempHome home;
  oxv::process::SpawnOptions spawn;
  // The second start gets this same environment, so both look for their lock and socket in one
  // temporary home.
  spawn.environment = home.child_environment();
  spawn.stderr_mode = oxv::process::Stdio::null;
  auto child = oxv::process::spawn({OXV_CONVERTER_PROGRAM, "--no-open", "--pairing-ttl", "300"}, spawn);
  ASSERT_TRUE(child.has_value()) << child.error();

  // The link has to be read first: the pairing file is looked up by the request id inside it.
  const std::string link = oxv::testing::first_output_line(*child);
  const std::string request_id = request_id_of(link);
  ASSERT_FALSE(request_id.empty()) << link;
  const fs::path root = home.tmp_dir() / "talqconverter";
  converter::folders::Folders folders;
  // Only the pairing folder is filled in; the other members keep their defaults.
  folders.pairing = root / "pairing";
  const Json file = read_pairing(folders, request_id);
  ASSERT_TRUE(file.is_object()) << "no pairing file for " << request_id;
  EXPECT_EQ(file["socket_path"], (root / "agent.sock").string());

  Client client(file["socket_path"].get<std::string>());
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.request("system.hello")["result"]["product_id"], "com.talq.converter");
  // The challenge id and its answer both come from the pairing file, so pairing needs read access
  // to that file and not just the link.
  const Json opened = client.request("session.open", {{"protocol_version", "1.0"},
                                                      {"challenge_id", file["challenge_id"]},
                                                      {"challenge_response", file["code"]},
                                                      {"client", {{"product_id", "cn.oxvantis.desktop"}}}});
  ASSERT_TRUE(opened.contains("result")) << opened.dump();

  // A second start finds the lock held, asks the running one for a pairing, prints it and ends.
  oxv::process::RunOptions run;
  run.environment = home.child_environment();
  // Bounds a second start that does not end by itself, for example one that keeps running as
  // another converter.
  run.timeout = std::chrono::seconds(60);
  auto second = oxv::process::run({OXV_CONVERTER_PROGRAM, "--no-open"}, run);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(second->success()) << second->err;
  // Takes the first line only; with no newline, find() gives npos and substr() takes the whole
  // output.
  const std::string second_id = request_id_of(second->out.substr(0, second->out.find('\n')));
  ASSERT_FALSE(second_id.empty()) << second->out;
  EXPECT_NE(second_id, request_id);
  EXPECT_TRUE(read_pairing(folders, second_id).is_object());

  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  auto ended = child->wait_for(std::chrono::seconds(20));
  // Two levels are checked, the wait itself and the exit it may have seen, before the exit code is
  // read through both.
  ASSERT_TRUE(ended.has_value() && ended->has_value()) << "the converter did not quit on SIGTERM";
  EXPECT_EQ((*ended)->code, 0);
  // The second pairing was never used, so its file has to be removed at the quit too. The folder
  // itself must remain, because is_empty() throws when the path does not exist.
  EXPECT_TRUE(fs::is_empty(root / "pairing"));
  EXPECT_FALSE(client.read_line(std::chrono::seconds(5)).has_value());
}

TEST(ConverterProgram, DesktopEntryIsValid) {
  auto validator = oxv::process::find_in_path("desktop-file-validate");
  // A missing validator fails the test instead of skipping it, so an unchecked desktop entry
  // cannot pass unnoticed.
  ASSERT_TRUE(validator.has_value()) << "desktop-file-validate is missing: apt-get install desktop-file-utils";
  auto checked = oxv::process::run({validator->string(), std::string(OXV_SOURCE_DIR) + "/converter/oxvantis-converter.desktop"});
  // This says only that the validator could be run; its verdict on the file is the exit status
  // checked next.
  ASSERT_TRUE(checked.has_value()) << checked.error();
  EXPECT_TRUE(checked->success()) << checked->out << checked->err;
}

}  // namespace
}  // namespace converter_test
