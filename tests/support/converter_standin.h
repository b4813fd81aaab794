// A stand-in for the paired format-converter app: a JSON-RPC line server on a real Unix domain socket
// in the test's temporary folder, one thread per connection. It writes pairing files, answers every
// method like a small converter (sessions, scopes, plans, jobs, event batches, reports, artifacts) and
// lets a test script any reply (an error, a missing member, a bad line, a stall, a dropped connection).
// Every request line is recorded with the number of the connection that carried it.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/runtime.h"

namespace oxv::testing {

struct StandInReply {
  enum class Kind { kResult, kLine, kStall, kDrop };
  Kind kind = Kind::kResult;
  oxv::Json result;      // kResult: sent as {"jsonrpc", "id", "result"}
  std::string line;      // kLine: sent as it is, a newline added
  static StandInReply of(oxv::Json result) { return {Kind::kResult, std::move(result), {}}; }
  static StandInReply raw(std::string line) { return {Kind::kLine, nullptr, std::move(line)}; }
  static StandInReply error(oxv::Json error_object) {
    return raw(oxv::json::compact(oxv::Json{{"jsonrpc", "2.0"}, {"id", 0}, {"error", std::move(error_object)}}));
  }
  static StandInReply stall() { return {Kind::kStall, nullptr, {}}; }
  static StandInReply drop() { return {Kind::kDrop, nullptr, {}}; }
};

struct StandInRequest {
  int connection = 0;
  std::string line;
  oxv::Json json;
  std::string method() const { return json.value("method", ""); }
  const oxv::Json& params() const { return json["params"]; }
};

class ConverterStandIn {
 public:
  // Listens on <tmp>/talqconverter/<name>.
  explicit ConverterStandIn(const std::filesystem::path& tmp, const std::string& name = "standin.sock");
  ~ConverterStandIn();
  ConverterStandIn(const ConverterStandIn&) = delete;
  ConverterStandIn& operator=(const ConverterStandIn&) = delete;

  const std::filesystem::path& socket_path() const { return socket_path_; }

  // Writes <tmp>/talqconverter/pairing/<id>.json: a valid request for this socket expiring in 10
  // minutes, with `changes` merged over it (a null value removes the member).
  std::filesystem::path write_pairing(const std::string& id, const oxv::Json& changes = oxv::Json::object()) const;

  // A scripted reply for the next request of this method (queued, taken in order); others answer by
  // default.
  void script(const std::string& method, StandInReply reply);
  // Event batches that "events.next" hands out in order ({"next_sequence", "items"}); afterwards an empty
  // batch at the last sequence.
  void queue_events(oxv::Json batch);
  // The status "converter.job.get" reports (default "running") and the job's message.
  void set_job_status(const std::string& status, const std::string& message = "");

  std::vector<StandInRequest> requests() const;
  std::vector<std::string> methods() const;
  int connections() const { return connections_.load(); }
  void clear_requests();

 private:
  void accept_loop();
  void serve(int fd, int number);
  StandInReply answer(const oxv::Json& request);

  std::filesystem::path tmp_;
  std::filesystem::path socket_path_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<StandInRequest> requests_;
  std::vector<std::pair<std::string, StandInReply>> scripted_;
  std::deque<oxv::Json> events_;
  std::int64_t last_sequence_ = 0;
  std::string job_status_ = "running";
  std::string job_message_;
  int scopes_ = 0;
  oxv::runtime::JoinHandle<void> acceptor_;
  std::vector<oxv::runtime::JoinHandle<void>> servers_;
};

}  // namespace oxv::testing
