// What the converter's protocol tests share: a test double of the engines (it "converts" by copying,
// or as the input's text says: fail, throw, hang until cancelled or past the deadline), a socket client that
// speaks the line protocol, and a converter started over a temporary home and paired.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/fs.h"
#include "common/json.h"
#include "converter/app.h"
#include "support/temp_home.h"

namespace converter_test {

namespace fs = std::filesystem;
using oxv::Json;

// A small PDF whose comment line tells the double what to do ("succeed", "fail", "hang").
inline void write_pdf(const fs::path& path, const std::string& mode) {
  std::ofstream(path, std::ios::binary) << "%PDF-1.4\n%" << mode << "\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n";
}

class DoubleEngines : public converter::engines::EngineSet {
 public:
  Json manifest() const override {
    return {{"engine_id", "test-double"},
            {"formats", {{"inputs", {"pdf"}}, {"outputs", {"docx", "shp"}}}}};
  }
  oxv::Result<Json> describe(const fs::path& file, const std::string& format) const override {
    if (oxv::fs::read_file(file).value_or("").find("%throw") != std::string::npos) throw std::runtime_error("engine fault");
    return Json{{"format", format}, {"family", "document"}, {"pages", 1}};
  }
  oxv::Result<converter::engines::Route> route(const std::string& src, const std::string& dst,
                                               const converter::engines::Params& params) const override {
    if (src != "pdf" || (dst != "docx" && dst != "shp")) return oxv::fail("no conversion from " + src + " to " + dst);
    return converter::engines::Route{src, dst, "double", params};
  }
  std::expected<converter::engines::Produced, converter::engines::RunFailure> run(
      const converter::engines::Route& route, const fs::path& input, const fs::path& work_dir,
      const std::string& output_name, const converter::engines::RunControl& control) const override {
    using Failure = converter::engines::RunFailure;
    const std::string text = oxv::fs::read_file(input).value_or("");
    if (text.find("%throw") != std::string::npos) throw std::runtime_error("engine fault");
    if (text.find("%fail") != std::string::npos) return std::unexpected(Failure{Failure::Kind::failed, "scripted failure"});
    if (text.find("%hang") != std::string::npos) {
      std::ofstream(work_dir / output_name) << "partial";
      for (;;) {
        if (control.cancelled && control.cancelled->load()) return std::unexpected(Failure{Failure::Kind::cancelled, ""});
        if (std::chrono::steady_clock::now() >= control.deadline)
          return std::unexpected(Failure{Failure::Kind::timed_out, ""});
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    converter::engines::Produced produced;
    std::ofstream(work_dir / output_name, std::ios::binary) << text;
    produced.files.push_back(output_name);
    if (route.dst == "shp") {
      const std::string stem = fs::path(output_name).stem().string();
      for (const char* ext : {".shx", ".dbf"}) {
        std::ofstream(work_dir / (stem + ext)) << ext;
        produced.files.push_back(stem + ext);
      }
    }
    produced.report.push_back({{"level", "info"}, {"code", "copied"}, {"message", "copied by the test double"}});
    return produced;
  }
};

// One connection to the converter's socket.
class Client {
 public:
  explicit Client(const fs::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  bool send_line(const std::string& line) { return send_bytes(line + "\n"); }
  bool send_bytes(const std::string& out) {
    std::string_view rest = out;
    while (!rest.empty()) {
      const ssize_t wrote = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (wrote <= 0) return false;
      rest.remove_prefix(static_cast<size_t>(wrote));
    }
    return true;
  }
  // The next line, or nothing when the connection ends (or nothing comes within the time-out).
  std::optional<std::string> read_line(std::chrono::seconds timeout = std::chrono::seconds(20)) {
    for (;;) {
      if (auto newline = pending_.find('\n'); newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        return line;
      }
      struct pollfd watch {fd_, POLLIN, 0};
      if (::poll(&watch, 1, static_cast<int>(timeout.count() * 1000)) <= 0) return std::nullopt;
      char buffer[65536];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<size_t>(got));
    }
  }
  // The whole reply object of one request.
  Json request(const std::string& method, Json params = Json::object()) {
    EXPECT_TRUE(send_line(oxv::json::compact(Json{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}})));
    auto line = read_line();
    if (!line) return Json{{"closed", true}};
    return oxv::json::parse(*line).value_or(Json{{"unparsable", *line}});
  }
  // A request of the bound session: the result, or the error object.
  Json call(const std::string& method, Json params = Json::object()) {
    params["protocol_version"] = "1.0";
    params["session_id"] = session_id;
    Json reply = request(method, std::move(params));
    return reply.contains("result") ? reply["result"] : reply;
  }
  // The error text the workbench would show, or "" when the reply was a result.
  static std::string error_text(const Json& reply) {
    const Json* key = oxv::json::pointer(reply, "/error/data/message_key");
    return key && key->is_string() ? key->get<std::string>() : "";
  }

  std::string session_id;

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
  int id_ = 0;
};

// The pairing file of a request id, parsed.
inline Json read_pairing(const converter::folders::Folders& folders, const std::string& request_id) {
  return oxv::json::parse(oxv::fs::read_file(folders.pairing / (request_id + ".json")).value_or("null")).value_or(nullptr);
}

// A converter over a temporary home with the double engines.
class Harness {
 public:
  explicit Harness(converter::AppOptions options = {}) : options_(std::move(options)) { start(); }
  ~Harness() { app.reset(); }

  void start() {
    auto started = converter::App::start(options_, [](const fs::path&) { return std::make_unique<DoubleEngines>(); });
    ASSERT_TRUE(started.has_value()) << started.error();
    ASSERT_TRUE(*started) << "another converter holds the lock";
    app = std::move(*started);
  }
  void restart() {
    app.reset();
    start();
  }
  const converter::folders::Folders& folders() const { return app->folders(); }

  // A connection with an open session.
  std::unique_ptr<Client> paired() {
    auto client = std::make_unique<Client>(folders().socket);
    auto issued = app->new_pairing();
    EXPECT_TRUE(issued.has_value());
    const Json file = read_pairing(folders(), issued->request_id);
    client->request("system.hello", {{"protocol_versions", {"1.0"}}});
    Json opened = client->request("session.open", {{"protocol_version", "1.0"},
                                                   {"challenge_id", file["challenge_id"]},
                                                   {"challenge_response", file["code"]},
                                                   {"client", {{"product_id", "cn.oxvantis.desktop"}}}});
    EXPECT_TRUE(opened.contains("result")) << opened.dump();
    client->session_id = opened["result"].value("session_id", "");
    resume_token = opened["result"].value("resume_token", "");
    return client;
  }

  oxv::testing::TempHome home;
  std::unique_ptr<converter::App> app;
  std::string resume_token;

 private:
  converter::AppOptions options_;
};

// Asks job.get until the job has finished (a generous bound so a stuck job fails rather than hangs).
inline Json wait_for_job(Client& client, const std::string& job_id) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    Json job = client.call("converter.job.get", {{"job_id", job_id}});
    const std::string status = job.value("status", "");
    if (status == "succeeded" || status == "failed" || status == "cancelled" || status == "interrupted" ||
        std::chrono::steady_clock::now() > give_up)
      return job;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace converter_test
