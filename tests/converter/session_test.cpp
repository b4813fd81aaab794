// The converter's private folders, pairing, sessions and line framing, over its real socket.
#include <sys/stat.h>
#include <unistd.h>

#include "converter/folders.h"
#include "converter/pairing.h"
#include "converter_harness.h"
#include "support/unprivileged.h"

namespace converter_test {
namespace {

// Plays the part of another local program towards the converter and checks what it would see: file
// modes, JSON replies and closed connections. Most tests build a Harness, take the folder and
// socket paths from it and talk through a Client; folder preparation and challenge expiry run
// directly against a TempHome. The usual path is a pairing file, session.open with the code from
// it, calls that carry the session id, then a resume or a close. The mode checks use lstat, so a
// link would be judged by itself and not by its target.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(ConverterFolders, MadePrivateAndRefusedWhenNotOurs) {
  oxv::testing::TempHome home;
  // prepare is given no folder below, so it has to arrive at this same path by itself; the test
  // works it out first to plant things there.
  const fs::path root = home.tmp_dir() / "talqconverter";

  // A folder of ours with a looser mode is tightened; the state folder and its parts are made 0700.
  fs::create_directories(root);
  // Set explicitly because create_directories obeys the umask: under 077 the folder would start at
  // 0700 and the tightening would go untested.
  fs::permissions(root, fs::perms(0755));
  auto made = converter::folders::prepare(std::nullopt);
  ASSERT_TRUE(made.has_value()) << made.error();
  for (const auto& dir : {root, made->pairing, made->state, made->state / "sessions", made->state / "jobs"})
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  EXPECT_EQ(made->state, home.state_dir() / "oxvantis-converter");

  // A link in its place is refused, even to a good folder.
  fs::remove_all(root);
  // The target is a real folder, so the refusal can only come from the link and not from a missing
  // target.
  fs::create_directories(home.root() / "elsewhere");
  fs::create_symlink(home.root() / "elsewhere", root);
  auto linked = converter::folders::prepare(std::nullopt);
  ASSERT_FALSE(linked.has_value());
  EXPECT_NE(linked.error().find("link"), std::string::npos) << linked.error();

  // A folder of another user is refused.
  fs::remove(root);
  // The remove above took away only the link, not the folder behind it. A real folder now stands
  // at root, still owned by the user running the test.
  fs::create_directories(root);
  // Placed last so that the cases above run for every user; the skip returns from the test here.
  if (::geteuid() != 0) GTEST_SKIP() << "the foreign-owner case needs root to hand the folder to another user";
  ASSERT_EQ(::chown(root.c_str(), oxv::testing::kNobody, oxv::testing::kNobody), 0);
  // The process is root and could use the folder regardless of its owner, so the refusal has to
  // come from comparing owners, not from a failed access.
  auto foreign = converter::folders::prepare(std::nullopt);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_NE(foreign.error().find("another user"), std::string::npos) << foreign.error();
}

TEST(ConverterPairing, FileAsTheWorkbenchReadsIt) {
  Harness harness;
  auto issued = harness.app->new_pairing();
  ASSERT_TRUE(issued.has_value());
  // The request id is both the file's name and the link's only parameter, which is how a reader of
  // the link finds the file.
  const fs::path file = harness.folders().pairing / (issued->request_id + ".json");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(harness.folders().socket), 0600u);
  const Json doc = read_pairing(harness.folders(), issued->request_id);
  ASSERT_TRUE(doc.is_object());
  // Seven is the exact set checked below and above: request_id, challenge_id, code, expires_at,
  // socket_path, protocol_version and server_product_id. A field added to the file fails here
  // until this count is raised.
  EXPECT_EQ(doc.size(), 7u) << doc.dump();
  EXPECT_EQ(doc["request_id"], issued->request_id);
  EXPECT_GE(issued->request_id.size(), 24u);
  EXPECT_TRUE(doc["challenge_id"].is_string());
  EXPECT_GE(doc["code"].get<std::string>().size(), 32u);  // 128 bits as hex
  EXPECT_TRUE(doc["expires_at"].is_number_integer());
  EXPECT_EQ(doc["socket_path"], harness.folders().socket.string());
  EXPECT_EQ(doc["protocol_version"], "1.0");
  EXPECT_EQ(doc["server_product_id"], "com.talq.converter");
  // The exact match also shows that the link carries the request id alone; the code stays in the
  // 0600 file.
  EXPECT_EQ(issued->deep_link, "oxvantis://converter/connect?request=" + issued->request_id);

  // Another program of the user asks for a pairing over the socket.
  Client client(harness.folders().socket);
  const Json created = client.request("pairing.create");
  ASSERT_TRUE(created.contains("result")) << created.dump();
  EXPECT_TRUE(fs::exists(harness.folders().pairing / (created["result"]["request_id"].get<std::string>() + ".json")));
  EXPECT_EQ(client.request("system.hello")["result"]["product_id"], "com.talq.converter");

  // Quitting removes the pairing files.
  harness.app->stop();
  // Two unredeemed pairings exist by now, one issued by the app and one over the socket, so an
  // empty folder means stop removed both kinds. The folder itself must remain, as is_empty throws
  // on a missing path.
  EXPECT_TRUE(fs::is_empty(harness.folders().pairing));
}

TEST(ConverterSession, ChallengeIsUsedOnceWithTheRightCode) {
  Harness harness;
  auto issued = harness.app->new_pairing();
  ASSERT_TRUE(issued.has_value());
  // Read before any attempt, because a successful open deletes the file and the replay still needs
  // its values.
  const Json file = read_pairing(harness.folders(), issued->request_id);
  Client client(harness.folders().socket);
  // Only the code varies between attempts, so a different answer can be put down to the code or to
  // the challenge's state.
  auto open = [&](const Json& code) {
    return client.request("session.open", {{"protocol_version", "1.0"},
                                           {"challenge_id", file["challenge_id"]},
                                           {"challenge_response", code},
                                           {"client", {{"product_id", "cn.oxvantis.desktop"}}}});
  };
  // Four characters can never equal a code of at least 32. Going first, it also shows that a wrong
  // guess does not use up the challenge, since the right code still works next.
  const Json wrong = open("0000");
  EXPECT_NE(Client::error_text(wrong).find("wrong"), std::string::npos) << wrong.dump();
  const Json right = open(file["code"]);
  ASSERT_TRUE(right.contains("result")) << right.dump();
  EXPECT_TRUE(right["result"]["session_id"].is_string());
  EXPECT_TRUE(right["result"]["resume_token"].is_string());
  EXPECT_FALSE(fs::exists(harness.folders().pairing / (issued->request_id + ".json")));
  // The pairing file is gone by now, so the answer that the challenge was used cannot depend on
  // it.
  const Json replay = open(file["code"]);
  EXPECT_NE(Client::error_text(replay).find("already used"), std::string::npos) << replay.dump();
}

TEST(ConverterSession, ExpiredChallengeIsRefusedAndItsFileDeleted) {
  oxv::testing::TempHome home;
  fs::create_directories(home.root() / "pairing");
  // A lifetime of minus five seconds makes the challenge expired from the moment it is issued, so
  // the test needs no sleep.
  converter::PairingBook book(home.root() / "pairing", home.root() / "agent.sock", std::chrono::seconds(-5));
  auto issued = book.issue();
  ASSERT_TRUE(issued.has_value());
  const fs::path file = home.root() / "pairing" / (issued->request_id + ".json");
  const Json doc = oxv::json::parse(*oxv::fs::read_file(file)).value();
  // Both values are the right ones, which leaves expiry as the only ground for refusal.
  auto redeemed = book.redeem(doc["challenge_id"], doc["code"]);
  ASSERT_FALSE(redeemed.has_value());
  EXPECT_NE(redeemed.error().find("expired"), std::string::npos);
  EXPECT_FALSE(fs::exists(file));
}

TEST(ConverterSession, ResumesAcrossARestartAndRefusesWrongTokens) {
  Harness harness;
  auto first = harness.paired();
  // Copied out because the reset below destroys the client that holds the id.
  const std::string session = first->session_id;
  const std::string token = harness.resume_token;
  first.reset();
  // After this the session can only come from the record under the state folder.
  harness.restart();

  // Each refused row has one wrong part. The token with an extra "0" would pass a comparison that
  // stopped at the right token's length, and the id with "../" matters because a session's id
  // names its record file.
  struct Case {
    std::string session_id;
    std::string token;
    bool ok;
  } cases[] = {{session, token, true}, {session, token + "0", false}, {"ses_unknown", token, false},
               {"../../etc/passwd", token, false}};
  for (const auto& c : cases) {
    // A new connection for each row, so the session bound by the first row cannot help the later
    // ones.
    Client client(harness.folders().socket);
    const Json reply = client.request("session.resume", {{"protocol_version", "1.0"},
                                                         {"session_id", c.session_id},
                                                         {"resume_token", c.token}});
    EXPECT_EQ(reply.contains("result"), c.ok) << c.session_id << " " << reply.dump();
    // Set even after a refused resume, to show that a failed resume leaves the connection without
    // a session whatever id the call names.
    client.session_id = c.session_id;
    const Json manifest = client.call("converter.capabilities.get");
    EXPECT_EQ(manifest.contains("manifest"), c.ok) << manifest.dump();
  }
  // The session record keeps only the token's digest.
  const std::string record = *oxv::fs::read_file(harness.folders().state / "sessions" / (session + ".json"));
  EXPECT_EQ(record.find(token), std::string::npos);
  EXPECT_EQ(mode_of(harness.folders().state / "sessions" / (session + ".json")), 0600u);
}

TEST(ConverterSession, RequestsMustNameTheVersionAndTheBoundSession) {
  Harness harness;
  // This connection never opened or resumed a session. Its version is valid, so the refusal
  // concerns the missing session.
  Client unbound(harness.folders().socket);
  EXPECT_NE(Client::error_text(unbound.request("converter.capabilities.get", {{"protocol_version", "1.0"}})).find("no session"),
            std::string::npos);

  auto client = harness.paired();
  struct Case {
    Json version;
    std::string session;
    std::string refusal;  // a part of the text, or "" for a result
  } cases[] = {{"1.0", client->session_id, ""},
               {"2.0", client->session_id, "protocol version 2.0"},
               {nullptr, client->session_id, "protocol version null"},
               {"1.0", "ses_other", "session_id does not match"}};
  // All rows share one connection, and session.close still succeeds after them, so a refused
  // request must not end the session.
  for (const auto& c : cases) {
    Json params = {{"session_id", c.session}};
    // The null row leaves the key out altogether; its expected text shows that a missing version
    // is reported as null.
    if (!c.version.is_null()) params["protocol_version"] = c.version;
    const Json reply = client->request("converter.capabilities.get", params);
    if (c.refusal.empty()) EXPECT_TRUE(reply.contains("result")) << reply.dump();
    else EXPECT_NE(Client::error_text(reply).find(c.refusal), std::string::npos) << reply.dump();
  }
  // A closed session cannot be used or resumed.
  EXPECT_EQ(client->call("session.close").value("closed", false), true);
  EXPECT_NE(Client::error_text(client->call("converter.capabilities.get")).find("no session"), std::string::npos);
  // The id and token are the genuine ones, so only the earlier close can explain the error.
  const Json resumed = client->request("session.resume", {{"protocol_version", "1.0"},
                                                          {"session_id", client->session_id},
                                                          {"resume_token", harness.resume_token}});
  EXPECT_TRUE(resumed.contains("error")) << resumed.dump();
}

TEST(ConverterFraming, BadLinesGetErrorsAndTheConverterKeepsServing) {
  Harness harness;
  Client client(harness.folders().socket);
  // Not JSON: a parse error, and the same connection goes on.
  ASSERT_TRUE(client.send_line("{not json"));
  const Json parse_error = oxv::json::parse(client.read_line().value_or("")).value_or(nullptr);
  EXPECT_EQ(parse_error["error"]["code"], -32700) << parse_error.dump();
  EXPECT_EQ(client.request("system.hello")["result"]["product_id"], "com.talq.converter");

  // A line of exactly the limit (newline included) is read; one byte more ends the connection after one error.
  auto padded = [](std::size_t total) {
    std::string line = R"({"jsonrpc":"2.0","id":5,"method":"system.hello","params":{"pad":")";
    // The 4 stands for the closing quote, two braces and the newline that send_line adds. With
    // total 100 the prefix takes 65 bytes, so 31 x's are added: 65 + 31 + 3 + 1 = 100. A total
    // below 69 would wrap the unsigned subtraction.
    line += std::string(total - line.size() - 4, 'x');
    return line + "\"}}";
  };
  ASSERT_TRUE(client.send_line(padded(converter::kMaxFrameBytes)));
  EXPECT_NE(client.read_line().value_or("").find("com.talq.converter"), std::string::npos);
  ASSERT_TRUE(client.send_line(padded(converter::kMaxFrameBytes + 1)));
  const Json too_long = oxv::json::parse(client.read_line().value_or("")).value_or(nullptr);
  EXPECT_NE(Client::error_text(too_long).find("1048576"), std::string::npos) << too_long.dump();
  EXPECT_FALSE(client.read_line().has_value());

  // The first connection ended with the long line, so a second one is needed to show that the
  // converter itself survived.
  Client next(harness.folders().socket);
  EXPECT_EQ(next.request("system.hello")["result"]["product_id"], "com.talq.converter");
}

TEST(ConverterFraming, AnUnfinishedLineDoesNotHoldTheConnectionForever) {
  converter::AppOptions options;
  options.limits.line_timeout = std::chrono::seconds(1);
  Harness harness(options);
  Client client(harness.folders().socket);
  // Half a request, then silence: the converter gives up on the line and closes the connection.
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"system.hello"})";
  // These ten bytes are {"jsonrpc" with no newline, so the converter has a started line that never
  // completes.
  ASSERT_TRUE(client.send_bytes(line.substr(0, 10)));
  // The wait is far longer than the one-second line limit, so a slow machine has time to close the
  // connection.
  EXPECT_FALSE(client.read_line(std::chrono::seconds(15)).has_value());
  Client next(harness.folders().socket);
  EXPECT_EQ(next.request("system.hello")["result"]["product_id"], "com.talq.converter");
}

TEST(ConverterServer, ClosesAPeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Harness harness;
  // The child hands the converter's folder (socket included) to the other user, so only the peer check
  // stands in its way.
  const fs::path socket = harness.folders().socket;
  const std::string seen = oxv::testing::run_in_child(
      [&] {
        Client client(socket);
        // A distinct answer keeps a failed connect from passing as a refusal: "closed" requires
        // that the connection was made and then gave no reply.
        if (!client.connected()) return std::string("not connected");
        client.send_line(R"({"jsonrpc":"2.0","id":1,"method":"system.hello","params":{}})");
        return client.read_line().value_or("closed");
      },
      true, harness.folders().root);
  EXPECT_EQ(seen, "closed");
  // The parent runs as the converter's own user and must still be served after the stranger was
  // turned away.
  Client mine(socket);
  EXPECT_EQ(mine.request("system.hello")["result"]["product_id"], "com.talq.converter");
}

}  // namespace
}  // namespace converter_test
