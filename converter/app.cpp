/*
 * Brings the converter up on a state folder, shuts it down again, and holds the client call that
 * gets a pairing link from an instance that is already running. start() takes the folder's lock
 * before it builds anything else, then creates each object after those it is handed, and listens
 * on the socket last, so that a request finds the whole service in place. stop() also runs from
 * the destructor, so it has to cope with an App that start() left half built.
 */
#include "converter/app.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <spdlog/spdlog.h>

namespace converter {

namespace fs = std::filesystem;

oxv::Result<std::unique_ptr<App>> App::start(const AppOptions& options, const EngineFactory& make_engines) {
  std::unique_ptr<App> app(new App());
  OXV_TRY(app->folders_, folders::prepare(options.state_dir));
  OXV_TRY(auto lock, oxv::fs::FileLock::try_acquire(app->folders_.lock));
  // Success with a null pointer means that the lock is held elsewhere, so callers must test for
  // null as well as for an error. The unfinished App is destroyed here; its server_ is still null,
  // so stop() leaves the running instance's socket file alone.
  if (!lock) return std::unique_ptr<App>();
  app->lock_ = std::move(lock);
  const auto& f = app->folders_;
  app->engines_ = make_engines(f.state / "libreoffice-profile");
  if (!app->engines_) return oxv::fail("the conversion engines could not be set up");
  app->events_ = std::make_unique<EventLog>();
  app->jobs_ = std::make_unique<JobBoard>(f.state / "jobs", *app->engines_, options.job_timeout, *app->events_, options.workers);
  app->jobs_->recover();
  app->sessions_ = std::make_unique<SessionStore>(f.state / "sessions");
  app->pairing_ = std::make_unique<PairingBook>(f.pairing, f.socket, options.pairing_ttl);
  // Requests of an earlier run that ended without tidying up cannot be answered any more.
  app->pairing_->remove_all();
  app->service_ = std::make_unique<Service>(*app->sessions_, *app->pairing_, *app->jobs_, *app->events_, *app->engines_);
  OXV_TRY(app->server_, Server::listen(f.socket, *app->service_, options.limits));
  spdlog::info("listening on {}", f.socket.string());
  return app;
}

App::~App() { stop(); }

void App::stop() {
  // An explicit stop() is followed by another from the destructor, which ends here.
  if (stopped_) return;
  stopped_ = true;
  if (jobs_) jobs_->stop();
  if (events_) events_->wake_all();
  if (server_) {
    server_->stop();
    // Still holding the lock: nobody else can have put a socket there meanwhile.
    std::error_code ignored;
    // The error_code overload reports failure without throwing, which matters because this also
    // runs in a destructor.
    fs::remove(folders_.socket, ignored);
  }
  if (pairing_) pairing_->remove_all();
}

oxv::Result<std::string> request_pairing_from_running(const fs::path& socket_path) {
  struct sockaddr_un address {};
  // Equality is refused too, to keep a byte for the terminating NUL: with the 108-byte sun_path of
  // Linux, 107 bytes pass and 108 do not. The copy below adds no NUL itself but relies on the
  // zeroed address.
  if (socket_path.string().size() >= sizeof address.sun_path) return oxv::fail("the socket path is too long");
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.string().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return oxv::fail(std::strerror(errno));
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return oxv::fail("cannot reach the running converter at " + socket_path.string() + ": " + std::strerror(errno));
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"pairing.create","params":{}})" "\n";
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
  // process.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return oxv::fail(std::string("cannot ask the running converter: ") + std::strerror(errno));
  std::string line;
  char buffer[4096];
  // The answer is one line but may come in several pieces. The timeout applies to each wait, not
  // to the whole answer.
  while (line.find('\n') == std::string::npos && line.size() < kMaxFrameBytes) {
    struct pollfd watch {fd, POLLIN, 0};
    if (::poll(&watch, 1, 15'000) <= 0) return oxv::fail("the running converter did not answer");
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return oxv::fail("the running converter closed the connection");
    line.append(buffer, static_cast<std::size_t>(got));
  }
  auto reply = oxv::json::parse(line.substr(0, line.find('\n')));
  if (!reply || !reply->is_object()) return oxv::fail("the running converter gave an unreadable answer");
  const oxv::Json* link = oxv::json::pointer(*reply, "/result/deep_link");
  if (link == nullptr || !link->is_string()) {
    const oxv::Json* text = oxv::json::pointer(*reply, "/error/message");
    return oxv::fail(text && text->is_string() ? text->get<std::string>() : "the running converter gave no pairing");
  }
  return link->get<std::string>();
}

}  // namespace converter
