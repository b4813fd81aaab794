// What an interpreter reads as its code from standard input is asked for at each write, through
// `oxvantis --headless` with the scripted gateway program as the model and the agent's own process_start
// and process_input: python3 -, node -, bash -s and python3 -c that runs what it reads. The start card
// says where the code comes from; each write shows its bytes on a card of its own; a denied write runs
// nothing, an approved one runs. A compiled program's input is not asked for. As root and as nobody.
#include <gtest/gtest.h>

#include <unistd.h>

#include <iostream>

#include "common/fs.h"
#include "support/flip_loop.h"
#include "support/headless.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr const char* kPicToken = "tok-process-input-code-E2E-1";

struct PicCase {
  std::string name;  // also the file its approved code writes, "<name>.ran"
  std::string program;
  std::vector<std::string> args;
  std::string denied_code;    // would write "<name>.denied"
  std::string approved_code;  // writes "<name>.ran" holding the name
  std::string start_line;     // what the start card says of the code
};

const std::string kFromStdin = "\n未固定：解释器从标准输入读取要运行的代码，之后写入其标准输入的内容就是代码";

std::vector<PicCase> pic_cases() {
  return {
      {"python", "/usr/bin/python3", {"-"}, "open('python.denied', 'w').write('x')\n",
       "open('python.ran', 'w').write('python')\n", kFromStdin},
      {"node", "/usr/bin/node", {"-"}, "require('fs').writeFileSync('node.denied', 'x');\n",
       "require('fs').writeFileSync('node.ran', 'node');\n", kFromStdin},
      {"bash", "/bin/bash", {"-s", "one"}, "echo x > bash.denied\n", "printf bash > bash.ran\n", kFromStdin},
      {"python_c", "/usr/bin/python3", {"-c", "import sys; exec(sys.stdin.read())"},
       "open('python_c.denied', 'w').write('x')\n", "open('python_c.ran', 'w').write('python_c')\n",
       "\n未固定：解释器运行参数中给出的代码（-c）：\"import sys; exec(sys.stdin.read())\""},
  };
}

// The bytes as a card shows these ones: in quotes, line feeds escaped.
std::string pic_shown(const std::string& code) {
  std::string out = "\"";
  for (char c : code) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + "\"";
}

TEST(ProcessInputCodeEndToEnd, EachWriteOfCodeIsAskedForAndRunsOnlyWhenApproved) {
  for (const char* tool : {"/usr/bin/python3", "/usr/bin/node", "/bin/bash", "/usr/bin/tee"})
    ASSERT_TRUE(fs::exists(tool)) << tool << " is missing: apt-get install python3 nodejs bash coreutils";
  std::vector<bool> users{false};
  if (::geteuid() == 0) users.push_back(true);
  for (const bool nobody : users) {
    SCOPED_TRACE(nobody ? "as nobody" : "as the test's user");
    oxv::testing::TempHome home;
    const fs::path root = oxv::fs::canonical(home.root()).value();
    const fs::path ws = root / "ws", record = root / "requests.jsonl";
    fs::create_directories(ws);
    if (nobody) oxv::testing::hand_to_nobody(root);

    // Each case: the start, a write the test denies, a write it approves that closes the input; the
    // task the writes go to is the one started last.
    const auto cases = pic_cases();
    Json replies = Json::array();
    auto to_last_task = [](Json reply) {
      reply["captures"] = "process_[0-9]+_[0-9]+";
      return reply;
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
      const auto& c = cases[k];
      const std::string n = std::to_string(k);
      replies.push_back(script::tool_calls(
          {{"process_start", {{"program", c.program}, {"args", c.args}, {"interactive", true}}}}, "s" + n));
      replies.push_back(to_last_task(script::tool_calls(
          {{"process_input", {{"task_id", "{{capture:-1}}"}, {"data", c.denied_code}}}}, "d" + n)));
      replies.push_back(to_last_task(script::tool_calls(
          {{"process_input", {{"task_id", "{{capture:-1}}"}, {"data", c.approved_code}, {"eof", true}}}}, "a" + n)));
    }
    // A compiled program: its input goes in unasked.
    replies.push_back(script::tool_calls(
        {{"process_start", {{"program", "/usr/bin/tee"}, {"args", {"tee.ran"}}, {"interactive", true}}}}, "t0"));
    replies.push_back(to_last_task(script::tool_calls(
        {{"process_input", {{"task_id", "{{capture:-1}}"}, {"data", "tee"}, {"eof", true}}}}, "t1")));
    // The run's end stops its tasks: the answer waits, so that the interpreters get to run what they read.
    Json last = script::text_stream({"写好了"});
    last["delay_ms"] = 1500;
    replies.push_back(last);

    oxv::testing::FlipRun run(home, record, replies, kPicToken, static_cast<int>(replies.size()) + 4, nobody);
    ASSERT_TRUE(run.app());
    HeadlessApp& app = *run.app();
    const std::string run_id = oxv::testing::start_command_run(app, ws, "向解释器写代码");
    ASSERT_FALSE(run_id.empty());
    std::vector<std::string> start_cards, input_cards;
    oxv::testing::answer_cards(app, run_id, [&](const Json& card) -> std::string {
      if (card.value("kind", "") != "process") return "approve";
      const std::string detail = card.value("detail", "");
      if (card.value("title", "") == "运行进程？") {
        start_cards.push_back(detail);
        return "approve";
      }
      EXPECT_EQ(card.value("title", ""), "向进程写入代码？");
      input_cards.push_back(detail);
      return detail.find(".denied") != std::string::npos ? "deny" : "approve";
    });

    ASSERT_EQ(start_cards.size(), cases.size() + 1);
    ASSERT_EQ(input_cards.size(), 2 * cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
      const auto& c = cases[k];
      SCOPED_TRACE(c.name);
      EXPECT_NE(start_cards[k].find(c.start_line + "\n之后每次写入其标准输入都会先单独询问"), std::string::npos)
          << start_cards[k];
      const std::string program = oxv::fs::canonical(c.program).value().string();
      EXPECT_NE(input_cards[2 * k].find("\n程序：\"" + program + "\""), std::string::npos) << input_cards[2 * k];
      EXPECT_TRUE(input_cards[2 * k].ends_with(pic_shown(c.denied_code) + "\n写入后标准输入保持打开"))
          << input_cards[2 * k];
      EXPECT_TRUE(input_cards[2 * k + 1].ends_with(pic_shown(c.approved_code) +
                                                   "\n写入后关闭标准输入：解释器随即运行它已读到的代码"))
          << input_cards[2 * k + 1];
      EXPECT_EQ(oxv::testing::read_file_or_missing(ws / (c.name + ".ran")), c.name);
      EXPECT_FALSE(fs::exists(ws / (c.name + ".denied")));
    }
    EXPECT_EQ(start_cards.back().find("未固定：解释器"), std::string::npos) << start_cards.back();
    EXPECT_EQ(oxv::testing::read_file_or_missing(ws / "tee.ran"), "tee");
    EXPECT_EQ(oxv::testing::tool_results_containing(record, "用户拒绝了这个操作"), static_cast<int>(cases.size()));
    std::cout << (nobody ? "as nobody: " : "as the test's user: ") << start_cards.size() << " start cards, "
              << input_cards.size() << " input cards\n";
  }
}

}  // namespace
