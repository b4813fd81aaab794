/*
 * Plays the converter's side of a JSON-RPC conversation over a Unix socket, one JSON text per
 * line. An acceptor thread gives each connection its own thread, which splits the input into
 * lines, records each request and sends back what a scripted reply or the built-in defaults
 * provide. Tests steer and inspect it from their own thread through the same mutex-guarded queues
 * and lists that the connection threads use. Destruction ends the acceptor first, then the
 * connections.
 */
#include "support/converter_standin.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "common/fs.h"

namespace oxv::testing {

namespace fs = std::filesystem;

ConverterStandIn::ConverterStandIn(const fs::path& tmp, const std::string& name) : tmp_(tmp) {
  fs::create_directories(tmp / "talqconverter" / "pairing");
  socket_path_ = tmp / "talqconverter" / name;
  // A socket file left at this path would make bind fail, even with nobody listening on it.
  fs::remove(socket_path_);
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds; the zeroed struct then supplies the
  // terminating zero.
  std::strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("stand-in converter cannot listen on " + socket_path_.string());
  // Started last, when the socket already listens, so a client may connect as soon as the
  // constructor returns.
  acceptor_ = oxv::runtime::spawn_named("converter-standin", [this] { accept_loop(); });
}

// The order matters: once the acceptor is joined, no connection can be added to the lists that the
// later steps walk through.
ConverterStandIn::~ConverterStandIn() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  (void)acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(mutex_);
    // Wakes threads blocked in read, which then see end of input. The descriptors are only shut
    // down here; each serving thread closes its own.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // The handles are moved out so that the joins run without the mutex: a serving thread needs it
  // to finish, and joining under the lock would deadlock.
  std::vector<oxv::runtime::JoinHandle<void>> servers;
  {
    std::lock_guard lock(mutex_);
    servers.swap(servers_);
  }
  for (auto& server : servers) (void)server.join();
}

// Starts from a complete pairing document valid for 600 seconds and applies `changes` on top: null
// removes a field, any other value replaces or adds it. For example, {"code": null, "expires_at":
// 0} gives a document without a code whose expiry is long past.
fs::path ConverterStandIn::write_pairing(const std::string& id, const oxv::Json& changes) const {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  oxv::Json doc = {{"request_id", id},           {"challenge_id", "challenge-1"},
                   {"code", "424242"},           {"expires_at", now + 600},
                   {"socket_path", socket_path_.string()}, {"protocol_version", "1.0"},
                   {"server_product_id", "com.talq.converter"}};
  for (const auto& [key, value] : changes.items()) {
    if (value.is_null()) doc.erase(key);
    else doc[key] = value;
  }
  const fs::path path = tmp_ / "talqconverter" / "pairing" / (id + ".json");
  // Written as the converter writes it: this user's alone.
  oxv::fs::WriteOptions options;
  options.owner_only = true;
  (void)oxv::fs::write_file_atomic(path, oxv::json::compact(doc), options);
  return path;
}

// Each scripted reply serves one request. Two for the same method are used in the order given, and
// a third request gets the default again.
void ConverterStandIn::script(const std::string& method, StandInReply reply) {
  std::lock_guard lock(mutex_);
  scripted_.emplace_back(method, std::move(reply));
}

void ConverterStandIn::queue_events(oxv::Json batch) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(batch));
}

// Stays in force for every later "converter.job.get" until set again; an empty message leaves the
// field out of the reply.
void ConverterStandIn::set_job_status(const std::string& status, const std::string& message) {
  std::lock_guard lock(mutex_);
  job_status_ = status;
  job_message_ = message;
}

std::vector<StandInRequest> ConverterStandIn::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Works on the copy that requests() returns, so the mutex is not held while the names are
// gathered.
std::vector<std::string> ConverterStandIn::methods() const {
  std::vector<std::string> out;
  for (const auto& request : requests()) out.push_back(request.method());
  return out;
}

// Connection numbers keep counting, so a request recorded afterwards still shows whether it came
// over a new connection.
void ConverterStandIn::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void ConverterStandIn::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      // The destructor's shutdown of the listening socket makes accept4 fail, which ends the
      // thread here.
      return;
    }
    const int number = ++connections_;
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    servers_.push_back(oxv::runtime::spawn_named("converter-standin-conn", [this, fd, number] { serve(fd, number); }));
  }
}

void ConverterStandIn::serve(int fd, int number) {
  std::string pending;
  char buffer[65536];
  bool open = true;
  while (open) {
    // Looks in `pending` before reading: when one read brings "a\nb\n", the second line is served
    // without waiting for more input. A partial line stays until its newline arrives.
    size_t newline = pending.find('\n');
    while (newline == std::string::npos) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) {
        open = false;
        break;
      }
      pending.append(buffer, static_cast<size_t>(got));
      newline = pending.find('\n');
    }
    if (!open) break;
    std::string line = pending.substr(0, newline);
    pending.erase(0, newline + 1);
    oxv::Json request = oxv::json::parse(line).value_or(oxv::Json(nullptr));
    {
      // Recorded before the reply is chosen, so stalled and dropped requests are listed too.
      std::lock_guard lock(mutex_);
      requests_.push_back(StandInRequest{number, line, request});
    }
    const StandInReply reply = answer(request);
    std::string out;
    switch (reply.kind) {
      case StandInReply::Kind::kResult:
        out = oxv::json::compact(oxv::Json{{"jsonrpc", "2.0"}, {"id", request.value("id", oxv::Json())}, {"result", reply.result}});
        break;
      case StandInReply::Kind::kLine: out = reply.line; break;
      // Sends nothing but keeps the connection open and reads the next request.
      case StandInReply::Kind::kStall: continue;
      // `continue` returns to the loop condition, which is now false, so the connection closes
      // without a reply.
      case StandInReply::Kind::kDrop: open = false; continue;
    }
    out.push_back('\n');
    size_t sent = 0;
    while (sent < out.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // end the test program. The loop covers partial sends.
      const ssize_t wrote = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) break;
      sent += static_cast<size_t>(wrote);
    }
  }
  // Removal and close happen under one lock; otherwise the destructor could shut down a descriptor
  // number already reused for something else.
  std::lock_guard lock(mutex_);
  std::erase(open_fds_, fd);
  ::close(fd);
}

StandInReply ConverterStandIn::answer(const oxv::Json& request) {
  const std::string method = request.is_object() ? request.value("method", "") : "";
  const oxv::Json params = request.is_object() ? request.value("params", oxv::Json::object()) : oxv::Json::object();
  std::lock_guard lock(mutex_);
  // The first entry for this method wins and is used up; entries for other methods keep their
  // place.
  for (auto it = scripted_.begin(); it != scripted_.end(); ++it) {
    if (it->first == method) {
      StandInReply reply = std::move(it->second);
      scripted_.erase(it);
      return reply;
    }
  }
  if (method == "session.open") return StandInReply::of({{"session_id", "sess-1"}, {"resume_token", "resume-1"}});
  if (method == "converter.capabilities.get") {
    return StandInReply::of({{"manifest",
                              {{"engine_id", "talq-standin"},
                               {"formats", {{"inputs", {"las", "obj", 7, "las"}}, {"outputs", {"3dtiles", "glb"}}}},
                               {"metadata", {{"capability_directions", {{{"from", "las"}, {"to", "3dtiles"}}}}}}}}});
  }
  if (method == "converter.scope.open") return StandInReply::of({{"scope_id", "scope-" + std::to_string(++scopes_)}});
  if (method == "converter.input.probe") return StandInReply::of({{"format", "las"}, {"points", 12}, {"path", params.value("path", "")}});
  if (method == "converter.plan.create") return StandInReply::of({{"plan_id", "plan-1"}, {"approval_id", "approval-1"}});
  if (method == "converter.job.submit") return StandInReply::of({{"job_id", "job-1"}});
  if (method == "events.subscribe") return StandInReply::of({{"subscription_id", "sub-1"}, {"after_sequence", 0}});
  if (method == "events.next") {
    if (!events_.empty()) {
      oxv::Json batch = std::move(events_.front());
      events_.pop_front();
      // Remembers where the batch ended: after one with next_sequence 5, a poll of the empty queue
      // answers 5 again with no items. A batch without an integer there leaves the position
      // unchanged.
      if (batch.contains("next_sequence") && batch["next_sequence"].is_number_integer())
        last_sequence_ = batch["next_sequence"].get<std::int64_t>();
      return StandInReply::of(batch);
    }
    return StandInReply::of({{"next_sequence", last_sequence_}, {"items", oxv::Json::array()}});
  }
  if (method == "converter.job.get") {
    oxv::Json job = {{"job_id", params.value("job_id", "")}, {"status", job_status_}};
    if (!job_message_.empty()) job["message"] = job_message_;
    return StandInReply::of(job);
  }
  if (method == "converter.report.get") return StandInReply::of({{"items", {{{"check", "points"}, {"ok", true}}}}});
  if (method == "converter.artifact.get") return StandInReply::of({{"size_bytes", 2048}, {"path", "out/tileset.json"}});
  // Any other method succeeds with an empty object; a test that wants an error has to script it.
  return StandInReply::of(oxv::Json::object());
}

}  // namespace oxv::testing
