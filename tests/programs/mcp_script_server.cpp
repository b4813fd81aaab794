// A scripted MCP server over standard input and output, for the tests of the MCP client and runtime.
// It speaks only the classic handshake (every other unknown method is "method not found"), and its
// tools behave as their names say:
//   echo        answers the arguments back as text
//   progress    sends progress every 100 ms and never answers
//   hang        never answers and ignores cancellation
//   cancel_ok   never answers until cancelled, then answers at once
//   exit_now    the process exits
//   line        answers with one line of arguments.bytes bytes (padding inside a text)
//   garbage     writes a line that is not JSON
//   ask_client  sends a request to the client and reports its answer
// Options: --ping-unsupported, --pages=N (tools/list in pages of N), --list-changed (the first listing
// is followed by tools/list_changed and a second tool set), --grandchild=FILE (starts a grandchild in
// the same process group and writes its pid to FILE), --tools=a,b,c (the names listed), --ignore-eof
// (stays alive after its input ended), --pid-file=FILE (its own pid), --setsid-child=FILE (starts a
// child that leaves the group and the session with setsid() and writes its pid to FILE),
// --stop-reading (after the first listing it never reads its input again nor answers), --endless=N
// (tools/list always announces a further page, each page one tool with a description of N bytes).
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"

namespace {

using oxv::Json;

std::mutex out_mutex;
std::set<std::string> cancelled;
std::mutex cancel_mutex;
Json client_answer;
std::atomic<bool> client_answered{false};

void write_line(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void send(const Json& message) { write_line(oxv::json::compact(message)); }

void reply(const Json& id, Json result) { send({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}); }

void reply_error(const Json& id, int code, const std::string& message) {
  send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

Json text_result(const std::string& text) { return {{"content", Json::array({{{"type", "text"}, {"text", text}}})}}; }

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool ping_unsupported = false;
  bool list_changed = false;
  bool ignore_eof = false;
  bool stop_reading = false;
  std::optional<std::size_t> endless;
  std::size_t page = 0;
  std::vector<std::string> names = {"echo", "progress", "hang", "cancel_ok", "exit_now", "line", "garbage", "ask_client"};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--ping-unsupported") ping_unsupported = true;
    else if (arg == "--list-changed") list_changed = true;
    else if (arg == "--ignore-eof") ignore_eof = true;
    else if (arg == "--stop-reading") stop_reading = true;
    else if (arg.starts_with("--endless=")) endless = std::stoul(arg.substr(10));
    else if (arg.starts_with("--setsid-child=")) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      std::ofstream(arg.substr(15)) << pid;
    }
    else if (arg.starts_with("--pid-file=")) std::ofstream(arg.substr(11)) << ::getpid();
    else if (arg.starts_with("--pages=")) page = std::stoul(arg.substr(8));
    else if (arg.starts_with("--tools=")) names = split(arg.substr(8));
    else if (arg.starts_with("--grandchild=")) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        // Off the server's pipes, so that only the group's end (not the pipes' end) shows it is gone.
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      std::ofstream(arg.substr(13)) << pid;
    }
  }
  int listings = 0;
  std::vector<std::thread> workers;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto parsed = oxv::json::parse(line);
    if (!parsed || !parsed->is_object()) continue;
    const Json message = *parsed;
    const std::string method = message.value("method", "");
    const Json id = message.value("id", Json());
    const Json params = message.value("params", Json::object());
    if (method.empty()) {
      client_answer = message;
      client_answered = true;
      continue;
    }
    if (method == "initialize") {
      reply(id, {{"protocolVersion", params.value("protocolVersion", "")},
                 {"capabilities", {{"tools", {{"listChanged", true}}}}},
                 {"serverInfo", {{"name", "scripted-mcp"}, {"version", "1"}}}});
    } else if (method == "notifications/initialized") {
    } else if (method == "notifications/cancelled") {
      std::lock_guard lock(cancel_mutex);
      cancelled.insert(oxv::json::compact(params.value("requestId", Json())));
    } else if (method == "ping" && !ping_unsupported) {
      reply(id, Json::object());
    } else if (method == "tools/list" && endless) {
      const std::size_t start = params.contains("cursor") ? std::stoul(params["cursor"].get<std::string>()) : 0;
      Json tool{{"name", "t" + std::to_string(start)}, {"description", std::string(*endless, 'd')},
                {"inputSchema", {{"type", "object"}}}};
      reply(id, {{"tools", Json::array({tool})}, {"nextCursor", std::to_string(start + 1)}});
    } else if (method == "tools/list") {
      ++listings;
      std::vector<std::string> listed = names;
      if (list_changed && listings >= 2) listed.push_back("added_later");
      std::size_t start = params.contains("cursor") ? std::stoul(params["cursor"].get<std::string>()) : 0;
      const std::size_t end = page == 0 ? listed.size() : std::min(listed.size(), start + page);
      Json tools = Json::array();
      for (std::size_t i = start; i < end; ++i) {
        tools.push_back({{"name", listed[i]}, {"description", "scripted " + listed[i]},
                         {"inputSchema", {{"type", "object"}}}});
      }
      Json result{{"tools", tools}};
      if (end < listed.size()) result["nextCursor"] = std::to_string(end);
      if (list_changed && listings == 1) send({{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}});
      reply(id, result);
      // A server stuck elsewhere: its input is never read again, so the client's writes fill the pipe.
      while (stop_reading) std::this_thread::sleep_for(std::chrono::seconds(1));
    } else if (method == "tools/call") {
      const std::string tool = params.value("name", "");
      const Json arguments = params.value("arguments", Json::object());
      const Json token = params.contains("_meta") ? params["_meta"].value("progressToken", Json()) : Json();
      if (tool == "echo") {
        reply(id, text_result(oxv::json::compact(arguments)));
      } else if (tool == "progress") {
        workers.emplace_back([token] {
          for (int i = 1;; ++i) {
            send({{"jsonrpc", "2.0"}, {"method", "notifications/progress"},
                  {"params", {{"progressToken", token}, {"progress", i}, {"message", "step " + std::to_string(i)}}}});
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        });
      } else if (tool == "hang") {
      } else if (tool == "cancel_ok") {
        workers.emplace_back([id] {
          for (;;) {
            {
              std::lock_guard lock(cancel_mutex);
              if (cancelled.contains(oxv::json::compact(id))) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          reply(id, {{"content", Json::array()}, {"isError", true}});
        });
      } else if (tool == "exit_now") {
        std::_Exit(3);
      } else if (tool == "line") {
        const std::size_t bytes = arguments.value("bytes", std::size_t{0});
        const std::string head = oxv::json::compact(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", text_result("")}});
        // {"jsonrpc":"2.0","id":N,"result":{"content":[{"text":"<pad>","type":"text"}]}} with the padding
        // chosen so that the whole line has the asked size.
        const std::size_t pad = bytes > head.size() ? bytes - head.size() : 0;
        write_line(oxv::json::compact(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", text_result(std::string(pad, 'x'))}}));
      } else if (tool == "garbage") {
        write_line("this is not json");
      } else if (tool == "ask_client") {
        send({{"jsonrpc", "2.0"}, {"id", "srv-1"}, {"method", "sampling/createMessage"}, {"params", Json::object()}});
        workers.emplace_back([id] {
          while (!client_answered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          reply(id, text_result(oxv::json::compact(client_answer)));
        });
      } else {
        reply_error(id, -32602, "unknown tool " + tool);
      }
    } else if (!id.is_null()) {
      reply_error(id, -32601, "Method not found");
    }
  }
  // The end of input: an orderly exit, unless a worker keeps the process alive (as a server that
  // ignores its input's end would).
  for (auto& worker : workers) worker.detach();
  while (ignore_eof) std::this_thread::sleep_for(std::chrono::seconds(1));
  std::_Exit(0);
}
