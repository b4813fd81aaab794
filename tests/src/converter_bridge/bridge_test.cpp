// The converter bridge against the stand-in converter on a real Unix domain socket: the pairing checks
// in order and what each keeps of the state, the handshake and the session's request ids, the line
// framing and its error sources, calls that break into a resumable session and resume on a new socket,
// disconnect, the poisoned lock, and the job wait over event batches and job queries.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "common/runtime.h"
#include "converter_bridge/bridge.h"
#include "support/converter_standin.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
using converter_bridge::ConverterBridge;
using oxv::testing::ConverterStandIn;
using oxv::testing::StandInReply;

// Just the fixed start of the not-found message. The system's own reason closes the text, so the
// test below matches the start and the end separately.
constexpr std::string_view kCvbNotFound = "找不到岩舟连接请求，请重新点击岩舟桌面的“连接沃凡缇”: ";

// Whole seconds since the epoch, the unit the pairing files use for `expires_at`. The fraction is
// cut off, so two calls a moment apart may differ by one.
std::int64_t cvb_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An id that fails the character or length check gives `kInvalidRequestId`, while a well-formed id
// with no file gives the not-found text. The two texts show how far each request got.
TEST(ConverterBridgePairing, RequestIdsAreCheckedBeforeAnyFileIsRead) {
  oxv::testing::TempHome home;
  ConverterStandIn standin(home.tmp_dir());
  // A pairing file exists under each refused name: it must not be read.
  for (const std::string& bad : {std::string(), std::string(97, 'a'), std::string("a.b"), std::string("a/b"), std::string("a b")}) {
    // A fresh bridge for each id, so an error left by one id cannot show up in the status of the
    // next.
    ConverterBridge bridge;
    auto status = bridge.connect_request(bad);
    ASSERT_FALSE(status) << bad;
    EXPECT_EQ(status.error(), converter_bridge::kInvalidRequestId) << bad;
    EXPECT_FALSE(bridge.status().last_error) << bad;
  }
  ConverterBridge bridge;
  // 96 characters is accepted where 97 was refused above. This id passes the format check and
  // fails at the file lookup, hence the different error.
  auto status = bridge.connect_request(std::string(96, 'Z'));
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().starts_with(kCvbNotFound)) << status.error();
  EXPECT_TRUE(status.error().ends_with("No such file or directory")) << status.error();
  EXPECT_EQ(standin.connections(), 0);
}

TEST(ConverterBridgePairing, EachFaultyPairingFileHasItsTextAndKeepsTheState) {
  oxv::testing::TempHome home;
  ConverterStandIn standin(home.tmp_dir());
  ConverterStandIn outside(home.root(), "outside.sock");
  const fs::path pairing = home.tmp_dir() / "talqconverter" / "pairing";
  fs::create_directories(home.tmp_dir() / "linked");
  // Gives a path that reads as lying under the temporary folder but leads through `up` back to the
  // folder above it.
  fs::create_symlink(home.root(), home.tmp_dir() / "linked" / "up");
  // Here the socket's own name is the link, where `up` is a linked folder on the way to it.
  fs::create_symlink(outside.socket_path(), home.tmp_dir() / "talqconverter" / "link.sock");
  const std::string outside_text(converter_bridge::kOutsideTempFolder);
  struct Case {
    std::string name;
    Json changes;
    std::string error;
    // Whether the refusal must also appear as `last_error`. The two rows whose file cannot be
    // decoded expect none, and the rows refused for a decoded value expect their own text.
    bool recorded;
  };
  // In the `fraction` row only the start is given, since the parser's wording follows it. The
  // `prefix` row names a sibling folder: with a temporary folder `/t/tmp` it gives
  // `/t/tmpx/s.sock`, which a plain comparison of text would take as inside. The `dotdot` and
  // `folder-link` rows reach the outside socket through paths that begin inside, so the real
  // location has to decide.
  const std::vector<Case> cases = {
      {"no-code", {{"code", nullptr}}, "岩舟连接请求格式无效: missing field `code`", false},
      {"fraction", {{"expires_at", 1.5}}, "岩舟连接请求格式无效: ", false},
      {"proto", {{"protocol_version", "2.0"}}, "TALQConverter 协议版本不兼容", true},
      {"product", {{"server_product_id", "com.other.app"}}, "连接目标不是岩舟格式转换工具", true},
      {"mismatch", {{"request_id", "someone-else"}}, "岩舟连接请求 ID 不匹配", true},
      {"expired", {{"expires_at", cvb_now() - 1}}, "沃凡缇连接请求已过期，请从岩舟桌面重新发起", true},
      {"outside", {{"socket_path", outside.socket_path().string()}}, outside_text, true},
      {"prefix", {{"socket_path", home.tmp_dir().string() + "x/s.sock"}}, outside_text, true},
      {"dotdot", {{"socket_path", (home.tmp_dir() / ".." / "outside.sock").string()}}, outside_text, true},
      {"folder-link", {{"socket_path", (home.tmp_dir() / "linked" / "up" / "outside.sock").string()}}, outside_text, true},
      {"socket-link", {{"socket_path", (home.tmp_dir() / "talqconverter" / "link.sock").string()}}, outside_text, true},
  };
  for (const auto& c : cases) {
    ConverterBridge bridge;
    standin.write_pairing(c.name, c.changes);
    auto status = bridge.connect_request(c.name);
    ASSERT_FALSE(status) << c.name;
    EXPECT_TRUE(status.error().starts_with(c.error)) << c.name << ": " << status.error();
    const auto shown = bridge.status();
    EXPECT_FALSE(shown.connected) << c.name;
    // Checked in both directions: a row with `recorded` false fails if an error was stored, just
    // as a true row fails if none was.
    EXPECT_EQ(shown.last_error.has_value(), c.recorded) << c.name;
    if (c.recorded) {
      EXPECT_EQ(*shown.last_error, status.error()) << c.name;
    }
  }
  EXPECT_EQ(standin.connections(), 0);
  EXPECT_EQ(outside.connections(), 0);

  // Giving a file to another user needs root, so this part is skipped for other users.
  if (::geteuid() == 0) {
    // A socket of another user in the temporary folder.
    ConverterStandIn other(home.tmp_dir(), "other.sock");
    ::chown(other.socket_path().c_str(), 65534, 65534);
    other.write_pairing("foreign-socket");
    ConverterBridge foreign_socket;
    // A socket owned by another user is refused with the same text as one outside the folder,
    // although its path is inside.
    EXPECT_EQ(foreign_socket.connect_request("foreign-socket").error(), outside_text);
    EXPECT_EQ(other.connections(), 0);
  }
  // Expiring this very second still pairs; a socket nobody listens on is a connect failure.
  {
    // The same bridge serves both halves of this block: the pairing made in the loop is the
    // connection that the later failure must leave alone.
    ConverterBridge bridge;
    // The clock may turn to the next second between the file's writing and its check: that try is
    // made again, with a file for the new second.
    for (int attempt = 0;; ++attempt) {
      const std::int64_t second = cvb_now();
      standin.write_pairing("now", {{"expires_at", second}});
      const bool paired = bridge.connect_request("now").has_value();
      // Stops on success, on a failure within the same second, which is a real one, or after the
      // fifth try. If the file was written for second 100 and the clock reads 101 after the
      // refusal, the loop goes round again.
      if (paired || cvb_now() == second || attempt == 4) {
        EXPECT_TRUE(paired) << bridge.status().last_error.value_or("");
        break;
      }
    }
    // The path lies inside the folder and no file is there, so it gets past the location check and
    // fails only when connecting.
    standin.write_pairing("gone", {{"socket_path", (home.tmp_dir() / "talqconverter" / "none.sock").string()}});
    auto failed = bridge.connect_request("gone");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "无法连接岩舟本地 Agent API: No such file or directory");
    // A failed pairing while connected keeps the connection and records nothing.
    EXPECT_TRUE(bridge.status().connected);
    EXPECT_FALSE(bridge.status().last_error);
  }
}

// A pairing file that is not safely this user's own is refused with what is wrong with the file itself,
// recorded as the last error like the other checks of its content, and nothing is connected.
TEST(ConverterBridgePairing, UnsafePairingFilesAreRefusedForWhatIsWrongWithThem) {
  oxv::testing::TempHome home;
  ConverterStandIn standin(home.tmp_dir());
  const fs::path pairing = home.tmp_dir() / "talqconverter" / "pairing";
  // A blocking open of a FIFO for reading waits for a writer, and none comes here. A bridge that
  // opened it that way would hang the test. The `pairing` folder must exist by now, as `mkfifo`
  // does not create it.
  ASSERT_EQ(::mkfifo((pairing / "fifo.json").c_str(), 0600), 0);
  { std::ofstream(pairing / "big.json") << std::string(10 << 20, ' '); }
  // `write_pairing` returns the path of the file it wrote. The target is a valid pairing file, so
  // the refusal of `linked` can come from the link alone, and `target` itself is used again at the
  // end.
  fs::create_symlink(standin.write_pairing("target"), pairing / "linked.json");
  // The modes are set by `chmod` after writing, so the process umask cannot take bits away. 0666
  // lets everyone write, 0602 adds writing for others alone and 0620 for the group alone, so each
  // bit is tested by itself.
  ASSERT_EQ(::chmod(standin.write_pairing("everyone").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(standin.write_pairing("others").c_str(), 0602), 0);
  ASSERT_EQ(::chmod(standin.write_pairing("group").c_str(), 0620), 0);
  struct Case {
    const char* id;
    std::string_view error;
  };
  // The `big` file holds 10 << 20 = 10,485,760 spaces, which is not valid JSON either. Expecting
  // the size text shows that the size is reported ahead of any parse error.
  std::vector<Case> cases = {
      {"linked", converter_bridge::kPairingFileLink},       {"everyone", converter_bridge::kPairingFileWritable},
      {"others", converter_bridge::kPairingFileWritable},   {"group", converter_bridge::kPairingFileWritable},
      {"fifo", converter_bridge::kPairingFileNotRegular},   {"big", converter_bridge::kPairingFileTooLarge},
  };
  // Handing a file to another user takes root; the other rows hold for any user.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(standin.write_pairing("foreign").c_str(), 65534, 65534), 0);
    cases.push_back({"foreign", converter_bridge::kPairingFileForeign});
  }
  for (const auto& c : cases) {
    ConverterBridge bridge;
    auto status = bridge.connect_request(c.id);
    ASSERT_FALSE(status) << c.id;
    EXPECT_EQ(status.error(), c.error) << c.id;
    // Not covered by the comparison above: if the two constants ever held the same text, that one
    // would still pass and this one would fail.
    EXPECT_NE(status.error(), converter_bridge::kOutsideTempFolder) << c.id;
    const auto shown = bridge.status();
    EXPECT_FALSE(shown.connected) << c.id;
    EXPECT_EQ(shown.last_error.value_or(""), c.error) << c.id;
  }
  EXPECT_EQ(standin.connections(), 0);

  // The link's own target, a file of this user that only this user may write, still pairs, and a
  // successful pairing clears the refusal shown before it.
  ConverterBridge bridge;
  // Needed first so that `last_error` is set. Without it the check that pairing clears the error
  // would prove nothing.
  ASSERT_FALSE(bridge.connect_request("everyone"));
  ASSERT_TRUE(bridge.connect_request("target")) << bridge.status().last_error.value_or("");
  EXPECT_TRUE(bridge.status().connected);
  EXPECT_FALSE(bridge.status().last_error);
  // The count covers the whole test, so the single connection is the successful pairing and the
  // refused ones added none.
  EXPECT_EQ(standin.connections(), 1);
}

TEST(ConverterBridgeSession, HandshakeCommitCallsResumeAndDisconnect) {
  oxv::testing::TempHome home;
  ConverterStandIn standin(home.tmp_dir());
  ConverterBridge bridge;
  // Compared as text, so the order of the keys is fixed along with their values.
  EXPECT_EQ(bridge.status().to_json_value().dump(),
            R"({"connected":false,"session_id":null,"socket_path":null,"last_error":null})");
  EXPECT_EQ(bridge.call("converter.job.get", Json::object()).error(), "尚未连接岩舟格式转换工具，请先从岩舟桌面发起连接");
  EXPECT_EQ(bridge.resume().error(), "尚未连接岩舟格式转换工具");
  EXPECT_EQ(bridge.connect_if_needed(std::nullopt).error(), converter_bridge::kNotPaired);
  // An id of blanks counts as no id at all and gives the not-paired error, not the one for an
  // invalid id.
  EXPECT_EQ(bridge.connect_if_needed("  ").error(), converter_bridge::kNotPaired);

  standin.write_pairing("pair-1");
  ASSERT_TRUE(bridge.connect_if_needed("pair-1"));
  auto requests = standin.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Raw lines are compared, which pins key order, spacing and the ids. The handshake takes ids 1
  // and 2, so the first call gets 3.
  EXPECT_EQ(requests[0].line,
            R"({"jsonrpc":"2.0","id":1,"method":"system.hello","params":{"protocol_versions":["1.0"],"client":{"product_id":"cn.oxvantis.desktop"}}})");
  EXPECT_EQ(requests[1].line,
            R"({"jsonrpc":"2.0","id":2,"method":"session.open","params":{"protocol_version":"1.0","challenge_id":"challenge-1","challenge_response":"424242","client":{"product_id":"cn.oxvantis.desktop"}}})");
  const Json connected = bridge.status().to_json_value();
  EXPECT_EQ(connected, Json({{"connected", true}, {"session_id", "sess-1"}, {"socket_path", standin.socket_path().string()}, {"last_error", nullptr}}));

  // The caller's session_id keeps its place; protocol_version is appended; request ids go on from 3.
  ASSERT_TRUE(bridge.call("converter.job.get", Json{{"session_id", "mine"}, {"job_id", "j"}}));
  EXPECT_EQ(standin.requests().back().line,
            R"({"jsonrpc":"2.0","id":3,"method":"converter.job.get","params":{"session_id":"sess-1","job_id":"j","protocol_version":"1.0"}})");
  // Parameters that are not an object are refused before anything is sent. The connection
  // therefore stays up and the count stays at three: hello, open and the one good call.
  EXPECT_EQ(bridge.call("converter.job.get", Json::array({1})).error(), "Bridge 参数必须是 JSON 对象");
  EXPECT_TRUE(bridge.status().connected);
  EXPECT_EQ(standin.requests().size(), 3u);

  // An error reply breaks the connection into a resumable session; the next call resumes it.
  standin.script("converter.job.get", StandInReply::error({{"message", "boom"}}));
  EXPECT_EQ(bridge.invoke(external_tool::ExternalToolMethod::kJobGet, Json{{"job_id", "j"}}).error(), "boom");
  EXPECT_EQ(bridge.status().to_json_value(),
            Json({{"connected", false}, {"session_id", "sess-1"}, {"socket_path", standin.socket_path().string()}, {"last_error", "boom"}}));
  // Emptied so that index 0 below is the first request of the resume.
  standin.clear_requests();
  ASSERT_TRUE(bridge.invoke(external_tool::ExternalToolMethod::kJobGet, Json{{"job_id", "j"}}));
  requests = standin.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method(), "system.hello");
  // Ids start again on the new socket: hello is 1, `session.resume` is 2 and the waiting call goes
  // out as 3. The saved session id and token take the place of the challenge sent in
  // `session.open`.
  EXPECT_EQ(requests[1].line,
            R"({"jsonrpc":"2.0","id":2,"method":"session.resume","params":{"protocol_version":"1.0","session_id":"sess-1","resume_token":"resume-1","client":{"product_id":"cn.oxvantis.desktop"}}})");
  EXPECT_EQ(requests[2].json["id"], 3);
  EXPECT_EQ(requests[2].method(), "converter.job.get");
  // Connection 1 was the first pairing's socket. The call must travel on the same new socket as
  // the hello before it.
  EXPECT_NE(requests[0].connection, 1);
  EXPECT_EQ(requests[2].connection, requests[0].connection);
  EXPECT_FALSE(bridge.status().last_error);

  // A failed resume keeps the saved session and the last error.
  standin.script("converter.job.get", StandInReply::error({{"message", "again"}}));
  (void)bridge.call("converter.job.get", Json::object());
  standin.script("session.resume", StandInReply::error({{"message", "expired session"}}));
  // The call first tries to resume, and that failure is what the caller gets. The status goes on
  // showing "again", the error that broke the connection.
  EXPECT_EQ(bridge.call("converter.job.get", Json::object()).error(), "expired session");
  EXPECT_EQ(bridge.status().last_error, "again");
  EXPECT_EQ(bridge.status().session_id, "sess-1");
  EXPECT_TRUE(bridge.resume());

  // Disconnect sends session.close, forgets the session and keeps the last error.
  standin.script("converter.job.get", StandInReply::error({{"message", "kept"}}));
  (void)bridge.call("converter.job.get", Json::object());
  // This resume clears "kept", so the status after the disconnect shows a null error. An error
  // that outlives a disconnect is tested with "broken" further down.
  ASSERT_TRUE(bridge.resume());
  standin.clear_requests();
  bridge.disconnect();
  ASSERT_EQ(standin.requests().size(), 1u);
  EXPECT_EQ(standin.requests()[0].line,
            R"({"jsonrpc":"2.0","id":3,"method":"session.close","params":{"protocol_version":"1.0","session_id":"sess-1"}})");
  EXPECT_EQ(bridge.status().to_json_value(),
            Json({{"connected", false}, {"session_id", nullptr}, {"socket_path", nullptr}, {"last_error", nullptr}}));
  // Disconnect while resumable sends nothing.
  ASSERT_TRUE(bridge.connect_request("pair-1"));
  standin.script("converter.job.get", StandInReply::error({{"message", "broken"}}));
  (void)bridge.call("converter.job.get", Json::object());
  standin.clear_requests();
  bridge.disconnect();
  // In the resumable state there is no open socket on which `session.close` could go out.
  EXPECT_TRUE(standin.requests().empty());
  EXPECT_EQ(bridge.status().to_json_value(),
            Json({{"connected", false}, {"session_id", nullptr}, {"socket_path", nullptr}, {"last_error", "broken"}}));
}

// The hello succeeds in each row and the `session.open` reply is at fault. The bridge takes over a
// session only once both its id and its token are valid, so a failure leaves an unpaired bridge
// unpaired and a connected one connected.
TEST(ConverterBridgeSession, HandshakeFailuresLeaveThePreviousState) {
  oxv::testing::TempHome home;
  ConverterStandIn standin(home.tmp_dir());
  standin.write_pairing("p");
  struct Case {
    StandInReply reply;
    std::string error;
  };
  // The numeric `session_id` of 5 is treated like a missing one. In the last row
  // `data.message_key` wins over `message`.
  const std::vector<Case> cases = {
      {StandInReply::of({{"session_id", "s2"}}), "岩舟未返回有效恢复令牌"},
      {StandInReply::of({{"resume_token", "r2"}}), "岩舟未返回有效会话"},
      {StandInReply::of({{"session_id", 5}, {"resume_token", "r2"}}), "岩舟未返回有效会话"},
      {StandInReply::error({{"data", {{"message_key", "challenge refused"}}}, {"message", "other"}}), "challenge refused"},
  };
  for (const auto& c : cases) {
    ConverterBridge fresh;
    standin.script("session.open", c.reply);
    EXPECT_EQ(fresh.connect_request("p").error(), c.error);
    // `last_error` stays null: a failed handshake is returned to the caller but not recorded.
    EXPECT_EQ(fresh.status().to_json_value(),
              Json({{"connected", false}, {"session_id", nullptr}, {"socket_path", nullptr}, {"last_error", nullptr}}));
  }
  ConverterBridge bridge;
  ASSERT_TRUE(bridge.connect_request("p"));
  // The same fault on a connected bridge. Seeing "sess-1" afterwards shows that "s2" was not taken
  // over halfway.
  standin.script("session.open", StandInReply::of({{"session_id", "s2"}}));
  EXPECT_FALSE(bridge.connect_request("p"));
  EXPECT_EQ(bridge.status().session_id, "sess-1");
  EXPECT_TRUE(bridge.status().connected);
}

TEST(ConverterBridgeSession, NewPairingReplacesConnectionOrSavedSession) {
  oxv::testing::TempHome home;
  ConverterStandIn standin(home.tmp_dir());
  standin.write_pairing("p");
  ConverterBridge bridge;
  ASSERT_TRUE(bridge.connect_request("p"));
  // Connected: a new pairing replaces the connection; later calls go over the new socket.
  standin.script("session.open", StandInReply::of({{"session_id", "sess-2"}, {"resume_token", "resume-2"}}));
  ASSERT_TRUE(bridge.connect_request("p"));
  EXPECT_EQ(bridge.status().session_id, "sess-2");
  standin.clear_requests();
  ASSERT_TRUE(bridge.call("converter.job.get", Json::object()));
  // Connections count from 1, so 2 is the socket of the second pairing.
  EXPECT_EQ(standin.requests().back().connection, 2);
  EXPECT_EQ(standin.requests().back().params()["session_id"], "sess-2");
  // Resumable: a new pairing connects with the new session and saves it.
  standin.script("converter.job.get", StandInReply::error({{"message", "lost"}}));
  (void)bridge.call("converter.job.get", Json::object());
  EXPECT_FALSE(bridge.status().connected);
  ASSERT_TRUE(bridge.connect_request("p"));
  EXPECT_EQ(bridge.status().to_json_value(),
            Json({{"connected", true}, {"session_id", "sess-1"}, {"socket_path", standin.socket_path().string()}, {"last_error", nullptr}}));
  standin.script("converter.job.get", StandInReply::error({{"message", "lost again"}}));
  (void)bridge.call("converter.job.get", Json::object());
  standin.clear_requests();
  ASSERT_TRUE(bridge.resume());
  // Request 0 is the hello and request 1 the resume. Sending "resume-1" shows that the token saved
  // from the replaced session, "resume-2", is gone.
  EXPECT_EQ(standin.requests()[1].params()["resume_token"], "resume-1");
}

// Each faulty reply must break the connection and be recorded as the last error, after which the
// session can still be resumed. The frame limit is then tested at its exact edge in both
// directions.
TEST(ConverterBridgeFraming, ReplyFaultsAndFrameLimits) {
  oxv::testing::TempHome home;
  ConverterStandIn standin(home.tmp_dir());
  standin.write_pairing("p");
  ConverterBridge bridge;
  // Long enough for a frame of the full size under ThreadSanitizer on a busy machine; the silent reply
  // waits it out once.
  bridge.set_io_timeout(std::chrono::milliseconds(2000));
  ASSERT_TRUE(bridge.connect_request("p"));
  struct Case {
    std::string name;
    StandInReply reply;
    std::string error;
  };
  // The first three rows fix the choice of text: a string `message_key`, else `message`, else a
  // general text, so the number 3 falls through to "m". `silence` gives the system's text for a
  // receive timeout. `dropped` is reported as invalid JSON and not as a read failure.
  const std::vector<Case> cases = {
      {"message_key", StandInReply::error({{"message", "m"}, {"data", {{"message_key", "k"}}}}), "k"},
      {"message", StandInReply::error({{"message", "m"}, {"data", {{"message_key", 3}}}}), "m"},
      {"neither", StandInReply::error({{"code", -32000}}), "岩舟 Agent API 请求失败"},
      {"no-result", StandInReply::raw(R"({"jsonrpc":"2.0","id":3})"), "岩舟 Agent API 响应缺少 result"},
      {"bad-json", StandInReply::raw("{nope"), "岩舟 Agent API 返回无效 JSON: "},
      {"bad-utf8", StandInReply::raw("{\"result\":\"\xff\"}"), "读取岩舟 Agent API 响应失败: "},
      {"too-long", StandInReply::raw(std::string(converter_bridge::kFrameLimit, ' ')), "岩舟 Agent API 响应超过协议帧大小限制"},
      {"silence", StandInReply::stall(), "读取岩舟 Agent API 响应失败: Resource temporarily unavailable"},
      {"dropped", StandInReply::drop(), "岩舟 Agent API 返回无效 JSON: "},
  };
  for (const auto& c : cases) {
    standin.script("converter.job.get", c.reply);
    auto result = bridge.call("converter.job.get", Json::object());
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().starts_with(c.error)) << c.name << ": " << result.error();
    EXPECT_FALSE(bridge.status().connected) << c.name;
    EXPECT_EQ(bridge.status().last_error, result.error()) << c.name;
    // Puts the bridge back on a live socket, so the next row tests its own reply and not a resume.
    ASSERT_TRUE(bridge.resume()) << c.name;
  }
  // A reply line of exactly the limit (newline included) is taken.
  standin.script("converter.job.get", StandInReply::raw(R"({"result":")" + std::string(converter_bridge::kFrameLimit - 14, 'x') + "\"}"));
  // The frame is 11 bytes of opening text, the limit less 14 of filler, 2 closing bytes and the
  // newline: 11 - 14 + 2 + 1 = 0, exactly the limit.
  auto big = bridge.call("converter.job.get", Json::object());
  ASSERT_TRUE(big) << big.error();

  // A request of exactly the limit is sent; one byte more fails before anything is written.
  auto sized = [](size_t padding) {
    return Json{{"pad", std::string(padding, 'p')}};
  };
  // Builds the same request with an empty pad to measure its fixed part. Key order does not change
  // the length, and neither does the id 9 as long as the real id also has one digit: here it is 4,
  // after hello, resume and the big call.
  const std::string empty_line = oxv::json::compact(
      Json{{"jsonrpc", "2.0"}, {"id", 9}, {"method", "converter.job.get"}, {"params", {{"pad", ""}, {"protocol_version", "1.0"}, {"session_id", "sess-1"}}}});
  // Each "p" adds one byte to the line, so this padding fills it exactly to the limit.
  const size_t padding = converter_bridge::kFrameLimit - empty_line.size();
  standin.clear_requests();
  // If the connection were down, the call would resume first. Hello and resume would then be
  // logged too, and the count of one below would fail.
  ASSERT_TRUE(bridge.has_connection());
  auto exact = bridge.call("converter.job.get", sized(padding));
  ASSERT_EQ(standin.requests().size(), 1u) << (exact ? "" : exact.error());
  EXPECT_EQ(standin.requests()[0].line.size(), converter_bridge::kFrameLimit);
  // One byte over is refused before sending, so the log still holds just the exact request.
  auto over = bridge.call("converter.job.get", sized(padding + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "沃凡缇请求超过本地协议帧大小限制");
  EXPECT_EQ(standin.requests().size(), 1u);
}

// Uses the free functions that take the shared bridge and lock it themselves. The poisoning comes
// last because no call in this test gets through after it.
TEST(ConverterBridgeLock, PoisonedLockAndSerialisedCallers) {
  oxv::testing::TempHome home;
  ConverterStandIn standin(home.tmp_dir());
  standin.write_pairing("p");
  auto bridge = converter_bridge::shared();
  ASSERT_TRUE(converter_bridge::connect_request(bridge, "p"));
  // Calls from four threads at once: each exchange is whole, the request ids strictly increase.
  std::vector<oxv::runtime::JoinHandle<int>> workers;
  for (int t = 0; t < 4; ++t) {
    workers.push_back(oxv::runtime::spawn_named("cvb-caller", [bridge] {
      int ok = 0;
      for (int i = 0; i < 25; ++i)
        ok += converter_bridge::invoke(bridge, external_tool::ExternalToolMethod::kJobGet, Json{{"job_id", "j"}}) ? 1 : 0;
      return ok;
    }));
  }
  int total = 0;
  // A worker that died adds 0, so it shows up as a total below 4 × 25 = 100.
  for (auto& worker : workers) total += worker.join().value_or(0);
  EXPECT_EQ(total, 100);
  std::int64_t previous = 0;
  // Also proves that the one connection lasted throughout: a break and resume would start the ids
  // at 1 again and fail the strict increase.
  for (const auto& request : standin.requests()) {
    EXPECT_GT(request.json["id"].get<std::int64_t>(), previous);
    previous = request.json["id"].get<std::int64_t>();
  }

  // The guard is destroyed while the exception unwinds, and that is what marks the lock as
  // poisoned. The exception has no other use, so it is caught and dropped.
  try {
    auto guard = bridge->lock();
    throw std::runtime_error("holder crashed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(converter_bridge::status(bridge).error(), converter_bridge::kStatePoisoned);
  EXPECT_EQ(converter_bridge::connect_request(bridge, "p").error(), converter_bridge::kStatePoisoned);
  EXPECT_EQ(converter_bridge::invoke(bridge, external_tool::ExternalToolMethod::kJobGet, Json::object()).error(),
            converter_bridge::kStatePoisoned);
  // The wait must end at once with the lock's error and not retry until its time limit.
  EXPECT_EQ(converter_bridge::poll_job(bridge, "j", std::string("sub"), 0).error(), converter_bridge::kStatePoisoned);
}

TEST(ConverterBridgeEvents, FindJobEventTakesTheNewestSnapshot) {
  const Json items = Json::parse(R"([
    {"job": {"job_id": "a", "status": "succeeded"}},
    {"payload": {"job_id": "a", "status": "running"}},
    {"job": {"job_id": "b"}, "payload": {"job_id": "a", "status": "failed"}},
    {"payload": {"job_id": "c", "status": "failed"}},
    "noise"
  ])");
  // The search runs from the newest item back. The third item holds a payload for "a", but its
  // `job` entry comes first and makes it an item for "b". So "a" gets the second item, which is
  // newer than its success in the first.
  EXPECT_EQ(converter_bridge::find_job_event(items, "a"), Json({{"job_id", "a"}, {"status", "running"}}));
  EXPECT_EQ(converter_bridge::find_job_event(items, "b"), Json({{"job_id", "b"}}));
  // Without a `job` entry the payload is used, and the string "noise" behind it is passed over.
  EXPECT_EQ(converter_bridge::find_job_event(items, "c"), Json({{"job_id", "c"}, {"status", "failed"}}));
  EXPECT_FALSE(converter_bridge::find_job_event(items, "d"));
  // Items that are not an array give no event, not an error.
  EXPECT_FALSE(converter_bridge::find_job_event(Json::object(), "a"));
}

TEST(ConverterBridgeEvents, PollJobFollowsEventsAndQueries) {
  oxv::testing::TempHome home;
  ConverterStandIn standin(home.tmp_dir());
  standin.write_pairing("p");
  auto bridge = converter_bridge::shared();
  ASSERT_TRUE(converter_bridge::connect_request(bridge, "p"));
  // A pause of 1 ms keeps the rounds short, and the limit of nearly a day cannot end a wait here.
  const converter_bridge::PollOptions fast{std::chrono::milliseconds(1), std::chrono::seconds(86399)};

  // Two running batches, a batch whose newest item is still running, then a batch that ends it; the
  // cursor moves forward only.
  standin.queue_events({{"next_sequence", 3}, {"items", {{{"job", {{"job_id", "job-1"}, {"status", "running"}}}}}}});
  standin.queue_events({{"next_sequence", 2}, {"items", Json::array()}});
  standin.queue_events({{"next_sequence", 6},
                        {"items", {{{"job", {{"job_id", "job-1"}, {"status", "succeeded"}}}},
                                   {{"payload", {{"job_id", "job-1"}, {"status", "running"}}}}}}});
  standin.queue_events({{"next_sequence", 7}, {"items", {{{"payload", {{"job_id", "job-1"}, {"status", "succeeded"}, {"n", 1}}}}}}});
  standin.clear_requests();
  // The start of -5 is raised to 0. The replies then carry 3, 2 and 6, and since the lower 2 is
  // ignored the cursors sent are 0, 3, 3 and 6.
  auto job = converter_bridge::poll_job(bridge, "job-1", std::string("sub-1"), -5, fast);
  ASSERT_TRUE(job) << job.error();
  // The event's own payload is handed back whole, including the extra field `n`, so the result did
  // not come from a job query.
  EXPECT_EQ(*job, Json({{"job_id", "job-1"}, {"status", "succeeded"}, {"n", 1}}));
  std::vector<std::int64_t> cursors;
  std::vector<std::string> methods;
  for (const auto& request : standin.requests()) {
    methods.push_back(request.method());
    if (request.method() == "events.next") {
      cursors.push_back(request.params()["after_sequence"].get<std::int64_t>());
      EXPECT_EQ(request.params()["wait_ms"], 250);
      EXPECT_EQ(request.params()["limit"], 50);
      EXPECT_EQ(request.params()["subscription_id"], "sub-1");
    }
  }
  EXPECT_EQ(cursors, (std::vector<std::int64_t>{0, 3, 3, 6}));
  // A batch that does not end the job is followed by a job query. The fourth batch does end it, so
  // the last request is `events.next` with no query after it.
  EXPECT_EQ(methods, (std::vector<std::string>{"events.next", "converter.job.get", "events.next", "converter.job.get",
                                               "events.next", "converter.job.get", "events.next"}));

  // Without a subscription the job query alone decides; an events failure is passed over.
  standin.clear_requests();
  standin.set_job_status("failed", "bad input");
  job = converter_bridge::poll_job(bridge, "job-1", std::nullopt, 0, fast);
  // A job that failed is still a successful wait: the result holds a value, and callers must read
  // its `status`.
  ASSERT_TRUE(job);
  EXPECT_EQ((*job)["status"], "failed");
  EXPECT_EQ(standin.methods(), std::vector<std::string>{"converter.job.get"});
  standin.script("events.next", StandInReply::error({{"message", "no such subscription"}}));
  standin.clear_requests();
  job = converter_bridge::poll_job(bridge, "job-1", std::string("sub-x"), 0, fast);
  ASSERT_TRUE(job);
  // The refused events request broke the connection, so the job query has to resume the session
  // first. That adds the hello and the resume in between.
  EXPECT_EQ(standin.methods(), (std::vector<std::string>{"events.next", "system.hello", "session.resume", "converter.job.get"}));
  // A failing job query ends the wait with its error; the limit ends a wait that never finishes.
  standin.script("converter.job.get", StandInReply::error({{"message", "job lost"}}));
  EXPECT_EQ(converter_bridge::poll_job(bridge, "job-1", std::nullopt, 0, fast).error(), "job lost");
  standin.set_job_status("running");
  // A negative limit has already run out when the wait starts, so the timeout does not depend on
  // how fast the test runs.
  const converter_bridge::PollOptions no_time{std::chrono::milliseconds(1), std::chrono::seconds(-1)};
  EXPECT_EQ(converter_bridge::poll_job(bridge, "job-1", std::nullopt, 0, no_time).error(), "岩舟转换任务等待超时");
}

// If the wait held the lock from start to end, the status calls and the invoke below could not get
// in while it runs. The job is ended only after they have succeeded.
TEST(ConverterBridgeEvents, WaitLeavesTheLockFreeBetweenRequests) {
  oxv::testing::TempHome home;
  ConverterStandIn standin(home.tmp_dir());
  standin.write_pairing("p");
  auto bridge = converter_bridge::shared();
  ASSERT_TRUE(converter_bridge::connect_request(bridge, "p"));
  auto waiter = oxv::runtime::spawn_named("cvb-waiter", [bridge] {
    return converter_bridge::poll_job(bridge, "job-1", std::string("sub-1"), 0, {std::chrono::milliseconds(5), std::chrono::seconds(60)});
  });
  // Other callers get the lock while the wait goes on; then the job ends.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(converter_bridge::status(bridge));
  while (standin.requests().size() < 6) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The loop above waits for six requests. Two belong to the pairing, so at least four came from
  // the waiter, which is in the middle of its rounds when this call takes the lock.
  EXPECT_TRUE(converter_bridge::invoke(bridge, external_tool::ExternalToolMethod::kCapabilitiesGet, Json::object()));
  standin.set_job_status("succeeded");
  auto job = waiter.join();
  ASSERT_TRUE(job);
  // Two results are nested: the outer one tells whether the thread finished, the inner one is what
  // `poll_job` returned. Both are checked before the double dereference.
  ASSERT_TRUE(*job);
  EXPECT_EQ((**job)["status"], "succeeded");
}

}  // namespace
