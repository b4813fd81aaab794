/*
 * Answers the JSON-RPC requests that arrive one line at a time, and decides which files a session
 * may touch. Each line is parsed, checked for shape and dispatched by method name; a few methods
 * work without a session, and the rest need one bound to the connection, with the version and
 * session id repeated in the request. A session first opens scopes, which are resolved paths kept
 * per session under the mutex, and probing and planning check their paths against them. A plan
 * then goes to the job board, which also takes the later approve, submit and job calls.
 */
#include "converter/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include <spdlog/spdlog.h>

#include "common/fs.h"
#include "converter/secrets.h"

namespace converter {

namespace fs = std::filesystem;

// The text is sent twice, as the message and as data.message_key. Callers pass a null id when the
// request's own id could not be read.
std::string error_line(const oxv::Json& id, int code, const std::string& text) {
  return oxv::json::compact(oxv::Json{{"jsonrpc", "2.0"},
                                      {"id", id},
                                      {"error", {{"code", code}, {"message", text}, {"data", {{"message_key", text}}}}}});
}

namespace {

constexpr std::string_view kTiledRefusal = "tiled 3D output is not available in this converter";

// Plan parameters of tiled 3D output, which this converter does not make.
constexpr std::string_view kTileParams[] = {"max_depth",           "max_points_per_tile",   "max_verts_per_tile",
                                            "max_root_tiles",      "geometric_error_root",  "geometric_error_decay",
                                            "tileset_filename",    "anchor_lon",            "anchor_lat",
                                            "anchor_alt"};

// The extension an output file gets when only its folder is given.
std::string extension_of_format(const std::string& format) {
  // An input named scan.png with the target jpeg becomes scan.jpg. A format without a case here
  // serves as its own extension.
  if (format == "jpeg") return "jpg";
  if (format == "tiff") return "tif";
  return format;
}

// A string member, or the invalid-params text naming it.
std::expected<std::string, std::string> text_member(const oxv::Json& params, const char* name) {
  // A missing member, a null and a value of another type all give the same error. The caller must
  // already know that params is an object.
  auto it = params.find(name);
  if (it == params.end() || !it->is_string()) return std::unexpected(std::string("\"") + name + "\" must be a string");
  return it->get<std::string>();
}

std::uint64_t u64_member(const oxv::Json& params, const char* name, std::uint64_t fallback) {
  auto it = params.find(name);
  if (it == params.end()) return fallback;
  // A member that is present but not usable as an unsigned number falls back as well, without an
  // error: a limit of "ten" is read as the default 100.
  if (auto value = oxv::json::as_u64(*it)) return *value;
  return fallback;
}

// What check_input hands on: the path with its folder resolved, and the size read from the opened
// file. Later steps use this path rather than the client's text.
struct InputFile {
  fs::path path;
  std::uint64_t size = 0;
};

// The input as the engines may read it: inside one of `scopes` once its folder is resolved, not a link
// itself, and a regular file (a FIFO or device could block or never end).
oxv::Result<InputFile> check_input(const std::vector<fs::path>& folders, const std::vector<fs::path>& files,
                                   const std::string& text) {
  const fs::path given(text);
  if (text.empty() || !given.is_absolute()) return oxv::fail("the input path must be absolute: " + text);
  const fs::path name = given.filename();
  if (name.empty() || name == "." || name == "..") return oxv::fail(text + " does not name a file");
  // Only the folder is resolved, and the last name is put back as given. If /data/in links to
  // /srv, then /data/in/a.tif becomes /srv/a.tif, while a link at a.tif itself stays visible to
  // the lstat below. Resolving the whole path would follow that link and hide it.
  auto parent = oxv::fs::canonical(given.parent_path());
  if (!parent) return oxv::fail("cannot find the folder of " + text + ": " + parent.error());
  const fs::path full = *parent / name;
  bool inside = false;
  // A folder scope covers what lies in the folder but not the folder itself. A file scope matches
  // just its own path. With no scopes at all, nothing is inside and every input is refused.
  for (const auto& folder : folders) inside = inside || (oxv::fs::is_within(full, folder) && full != folder);
  for (const auto& file : files) inside = inside || full == file;
  if (!inside) return oxv::fail(text + " lies outside the files and folders opened for this session");
  struct stat st {};
  // lstat looks at the name itself, so a link can be told apart and given its own message; stat
  // would report the link's target.
  if (::lstat(full.c_str(), &st) != 0) return oxv::fail("cannot read " + text + ": " + std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return oxv::fail(text + " is a link; the converter does not follow links");
  auto fd = oxv::fs::open_regular_file(full, true);
  if (!fd) {
    if (fd.error().cause == oxv::fs::kNotRegularFile) return oxv::fail(text + " is not a regular file");
    return oxv::fail("cannot read " + text + ": " + fd.error().cause);
  }
  // Type and size are read from the open descriptor, so both describe the file that was opened
  // rather than whatever the name points to by then.
  struct stat opened {};
  const bool ok = ::fstat(*fd, &opened) == 0 && S_ISREG(opened.st_mode);
  ::close(*fd);
  if (!ok) return oxv::fail(text + " is not a regular file");
  return InputFile{full, static_cast<std::uint64_t>(opened.st_size)};
}

// The output file: in the output scope's folder (or, for an existing folder given as the output, the
// input's stem with the target's extension there), not a link, and not there yet unless overwriting.
oxv::Result<fs::path> check_output(const fs::path& scope_folder, const std::string& text, const fs::path& input,
                                   const std::string& dst_format, bool overwrite) {
  const fs::path given(text);
  if (text.empty() || !given.is_absolute()) return oxv::fail("the output path must be absolute: " + text);
  fs::path out;
  struct stat st {};
  // stat follows links, so a link to an existing folder counts as a folder here and is resolved
  // next. With the output /out, the input /in/map.tif and the target png, the file becomes
  // /out/map.png.
  if (::stat(given.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    auto folder = oxv::fs::canonical(given);
    if (!folder) return oxv::fail("cannot resolve " + text + ": " + folder.error());
    out = *folder / (input.stem().string() + "." + extension_of_format(dst_format));
  } else {
    const fs::path name = given.filename();
    if (name.empty() || name == "." || name == "..") return oxv::fail(text + " does not name a file");
    auto parent = oxv::fs::canonical(given.parent_path());
    if (!parent) return oxv::fail("cannot find the folder of " + text + ": " + parent.error());
    // The file need not exist yet, but its folder must: canonical fails on a missing one, and no
    // folder is created here.
    out = *parent / name;
  }
  // Tested after links are resolved, so neither .. nor a linked folder in the given text can lead
  // out of the scope.
  if (!oxv::fs::is_within(out.parent_path(), scope_folder))
    return oxv::fail(out.string() + " lies outside the output folder opened for this session");
  // The link test comes before the overwrite test, so a link is refused even when overwriting is
  // allowed. A folder or device of that name is refused as well, since overwriting is meant for
  // regular files.
  if (::lstat(out.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return oxv::fail(out.string() + " is a link; the converter does not write through links");
    if (!overwrite) return oxv::fail(out.string() + " already exists; the converter does not replace files");
    if (!S_ISREG(st.st_mode)) return oxv::fail(out.string() + " exists and is not a regular file");
  }
  // Both paths have resolved folders, so two spellings of one file compare equal. Converting
  // /d/a.tif to tiff with the output folder /d gives /d/a.tif again; with overwrite set, this line
  // is what stops it.
  if (out == input) return oxv::fail("the output must not be the input itself");
  return out;
}

}  // namespace

// Stores references only, so the five objects must outlive the service.
Service::Service(SessionStore& sessions, PairingBook& pairing, JobBoard& jobs, EventLog& events,
                 const engines::EngineSet& engines)
    : sessions_(sessions), pairing_(pairing), jobs_(jobs), events_(events), engines_(engines) {}

std::string Service::handle_line(Connection& connection, std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  auto request = oxv::json::parse(line);
  if (!request) return error_line(nullptr, rpc_code::kParseError, "the request is not valid JSON: " + request.error());
  // Picked out before the shape checks, so that even their refusals carry the client's id when
  // there is one.
  oxv::Json id = nullptr;
  if (request->is_object() && request->contains("id")) id = (*request)["id"];
  // The order of the tests matters: the object test must come first, because the member lookups
  // after it need an object. An absent jsonrpc member reads as null and fails the comparison.
  if (!request->is_object() || request->value("jsonrpc", oxv::Json()) != "2.0" || !request->contains("method") ||
      !(*request)["method"].is_string())
    return error_line(id, rpc_code::kInvalidRequest, "the request is not a JSON-RPC 2.0 request object");
  const std::string method = (*request)["method"].get<std::string>();
  // Absent params count as an empty object, but an explicit null or an array is refused on the
  // next line.
  oxv::Json params = request->value("params", oxv::Json::object());
  if (!params.is_object()) return error_line(id, rpc_code::kInvalidParams, "params must be a JSON object");
  Reply reply;
  try {
    reply = dispatch(connection, method, params);
  } catch (const std::exception& error) {
    spdlog::error("{} failed: {}", method, error.what());
    reply = std::unexpected(RpcError{rpc_code::kInternalError, std::string("internal error: ") + error.what()});
  }
  if (!reply) return error_line(id, reply.error().code, reply.error().text);
  std::string out = oxv::json::compact(oxv::Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(*reply)}});
  // The extra byte is the newline that the server appends. A reply that would not fit is replaced
  // by a short error, so the client still gets an answer to its id.
  if (out.size() + 1 > kMaxFrameBytes)
    return error_line(id, rpc_code::kInternalError, "the reply would be larger than the frame limit of 1048576 bytes");
  return out;
}

// The order of the branches is part of the protocol: methods above the session check work on a
// fresh connection, and those below it can rely on a bound session, the right version and a
// matching session id. A new method must be placed on the right side of that line.
Service::Reply Service::dispatch(Connection& connection, const std::string& method, const oxv::Json& params) {
  auto refuse = [](std::string text) { return std::unexpected(RpcError{rpc_code::kRefused, std::move(text)}); };
  auto bad = [](std::string text) { return std::unexpected(RpcError{rpc_code::kInvalidParams, std::move(text)}); };
  // Adapts the job board's results: its value becomes the reply, and any error text becomes a
  // refusal.
  auto wrap = [&](oxv::Result<oxv::Json> result) -> Reply {
    if (!result) return refuse(std::move(result).error());
    return std::move(*result);
  };

  // Needs neither a session nor a version, so a client can learn which protocol version to send.
  if (method == "system.hello")
    return oxv::Json{{"product_id", kServerProductId},
                     {"protocol_versions", oxv::Json::array({kProtocolVersion})},
                     {"version", kConverterVersion}};
  if (method == "session.open") return session_open(connection, params);
  if (method == "session.resume") return session_resume(connection, params);
  // Answered without a session. The reply carries the link but not the code, which has to be read
  // from the pairing file.
  if (method == "pairing.create") {
    auto issued = pairing_.issue();
    if (!issued) return std::unexpected(RpcError{rpc_code::kInternalError, "cannot write a pairing request: " + issued.error()});
    spdlog::info("new pairing request {}", issued->request_id);
    return oxv::Json{{"request_id", issued->request_id}, {"deep_link", issued->deep_link}, {"expires_at", issued->expires_at}};
  }

  if (!connection.session_id)
    return std::unexpected(RpcError{rpc_code::kNoSession, "no session on this connection: open or resume one first"});
  // An absent version reads as null and is refused like a wrong one, with null in the message.
  const oxv::Json version = params.value("protocol_version", oxv::Json());
  if (version != kProtocolVersion)
    return refuse("protocol version " + (version.is_string() ? version.get<std::string>() : oxv::json::compact(version)) +
                  " is not supported; this converter speaks 1.0");
  // Leaving out session_id is refused too, since null never equals the bound id. A client cannot
  // act for one session over a connection that belongs to another.
  if (params.value("session_id", oxv::Json()) != *connection.session_id)
    return refuse("session_id does not match the session of this connection");
  // A copy, because session.close resets the optional that holds the original.
  const std::string session = *connection.session_id;

  if (method == "session.close") {
    // The session ends first, then its event subscriptions and scopes go. Resetting the
    // connection's id afterwards means that further calls need a new open or resume, while the
    // connection itself stays up.
    sessions_.close(session);
    events_.drop_session(session);
    {
      std::lock_guard lock(mutex_);
      scopes_.erase(session);
    }
    connection.session_id.reset();
    return oxv::Json{{"closed", true}};
  }
  if (method == "converter.capabilities.get") return oxv::Json{{"manifest", engines_.manifest()}};
  if (method == "converter.scope.open") return scope_open(session, params);
  if (method == "converter.input.probe") return input_probe(session, params);
  if (method == "converter.plan.create") return plan_create(session, params);
  if (method == "converter.plan.approve") {
    auto plan_id = text_member(params, "plan_id");
    auto approval_id = text_member(params, "approval_id");
    auto decision = text_member(params, "decision");
    if (!plan_id || !approval_id || !decision) return bad("plan_id, approval_id and decision must be strings");
    return wrap(jobs_.approve(session, *plan_id, *approval_id, *decision));
  }
  if (method == "converter.job.submit") {
    auto plan_id = text_member(params, "plan_id");
    auto approval_id = text_member(params, "approval_id");
    auto key = text_member(params, "idempotency_key");
    if (!plan_id || !approval_id || !key) return bad("plan_id, approval_id and idempotency_key must be strings");
    return wrap(jobs_.submit(session, *plan_id, *approval_id, *key));
  }
  if (method == "converter.job.get" || method == "converter.job.cancel" || method == "converter.report.get" ||
      method == "converter.artifact.get") {
    // The four job methods take the same job_id, so it is checked once here. The session id goes
    // along with each call, so that the board can tell whose job it is.
    auto job_id = text_member(params, "job_id");
    if (!job_id) return bad(job_id.error());
    if (method == "converter.job.get") return wrap(jobs_.get(session, *job_id));
    if (method == "converter.job.cancel") return wrap(jobs_.cancel(session, *job_id));
    if (method == "converter.report.get") return wrap(jobs_.report(session, *job_id));
    return wrap(jobs_.artifact(session, *job_id));
  }
  if (method == "events.subscribe") return events_subscribe(session, params);
  if (method == "events.next") return events_next(session, params);
  if (method == "events.unsubscribe") {
    auto id = text_member(params, "subscription_id");
    if (!id) return bad(id.error());
    if (auto done = events_.unsubscribe(session, *id); !done) return refuse(done.error());
    return oxv::Json{{"subscription_id", *id}, {"unsubscribed", true}};
  }
  return std::unexpected(RpcError{rpc_code::kMethodNotFound, "unknown method " + method});
}

// The refusal of a protocol version other than the one this converter speaks.
std::optional<Service::RpcError> Service::refuse_other_version(const oxv::Json& params) {
  // Shared by open and resume, which are dispatched before the general version check and would
  // otherwise skip it.
  const oxv::Json version = params.value("protocol_version", oxv::Json());
  if (version == kProtocolVersion) return std::nullopt;
  return RpcError{rpc_code::kRefused,
                  "protocol version " + oxv::json::compact(version) + " is not supported; this converter speaks 1.0"};
}

Service::Reply Service::session_open(Connection& connection, const oxv::Json& params) {
  // Checked before the challenge is redeemed, so that a client with the wrong version does not use
  // up its pairing.
  if (auto refused = refuse_other_version(params)) return std::unexpected(std::move(*refused));
  auto challenge = text_member(params, "challenge_id");
  auto response = text_member(params, "challenge_response");
  if (!challenge || !response)
    return std::unexpected(RpcError{rpc_code::kInvalidParams, "challenge_id and challenge_response must be strings"});
  // Success consumes the challenge. Anything that fails after this point, such as saving the
  // session, leaves the client needing a new pairing.
  if (auto redeemed = pairing_.redeem(*challenge, *response); !redeemed)
    return std::unexpected(RpcError{rpc_code::kRefused, redeemed.error()});
  auto opened = sessions_.create();
  if (!opened) return std::unexpected(RpcError{rpc_code::kInternalError, "cannot save the session: " + opened.error()});
  // Binds the session to this connection, replacing one bound before. The resume token in the
  // reply is what session.resume asks for on a later connection.
  connection.session_id = opened->session_id;
  spdlog::info("session {} opened", opened->session_id);
  return oxv::Json{{"session_id", opened->session_id}, {"resume_token", opened->resume_token}};
}

Service::Reply Service::session_resume(Connection& connection, const oxv::Json& params) {
  if (auto refused = refuse_other_version(params)) return std::unexpected(std::move(*refused));
  auto session = text_member(params, "session_id");
  auto token = text_member(params, "resume_token");
  if (!session || !token)
    return std::unexpected(RpcError{rpc_code::kInvalidParams, "session_id and resume_token must be strings"});
  if (auto resumed = sessions_.resume(*session, *token); !resumed)
    return std::unexpected(RpcError{rpc_code::kRefused, resumed.error()});
  // Set only once the token has been accepted; a refused resume leaves the connection bound as it
  // was.
  connection.session_id = *session;
  return oxv::Json{{"session_id", *session}, {"resumed", true}};
}

Service::Reply Service::scope_open(const std::string& session_id, const oxv::Json& params) {
  auto path = text_member(params, "path");
  if (!path) return std::unexpected(RpcError{rpc_code::kInvalidParams, path.error()});
  // Only the JSON value true counts. An absent member, the number 1 and the text "true" are all
  // refused.
  if (params.value("consent", oxv::Json()) != true)
    return std::unexpected(RpcError{rpc_code::kRefused, "opening a scope needs the user's consent"});
  if (!fs::path(*path).is_absolute())
    return std::unexpected(RpcError{rpc_code::kRefused, "the scope path must be absolute: " + *path});
  // The scope keeps the resolved path, because check_input and check_output compare against
  // resolved paths. A link retargeted later does not move a scope that is already open.
  auto canonical = oxv::fs::canonical(*path);
  if (!canonical) return std::unexpected(RpcError{rpc_code::kRefused, "cannot open " + *path + ": " + canonical.error()});
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
    return std::unexpected(RpcError{rpc_code::kRefused, *path + " is neither a regular file nor a folder"});
  const bool folder = S_ISDIR(st.st_mode);
  const std::string scope_id = "scp_" + secrets::random_alnum(24);
  // Taken only after the file system calls, so a slow disk does not hold up other sessions that
  // need their scopes.
  std::lock_guard lock(mutex_);
  // Opening the same path twice gives two ids, both of which stay valid until the session closes.
  scopes_[session_id][scope_id] = Scope{*canonical, folder};
  return oxv::Json{{"scope_id", scope_id}, {"path", canonical->string()}, {"kind", folder ? "folder" : "file"}};
}

std::expected<std::vector<Service::Scope>, Service::RpcError> Service::scopes_for(const std::string& session_id,
                                                                                  const oxv::Json& scope_id) {
  std::lock_guard lock(mutex_);
  // The lookup adds an empty entry for a session that has no scopes yet, so it writes to the map
  // and needs the mutex even though it looks like a read.
  const auto& mine = scopes_[session_id];
  std::vector<Scope> out;
  // No id means all scopes of the session, which may be an empty list. With an id the list has
  // exactly one element, and plan_create relies on that. Copies are returned, so callers can go on
  // without the lock.
  if (scope_id.is_null()) {
    for (const auto& [id, scope] : mine) out.push_back(scope);
    return out;
  }
  if (!scope_id.is_string()) return std::unexpected(RpcError{rpc_code::kInvalidParams, "a scope id must be a string"});
  // Searched only among this session's scopes, so an id from another session is unknown here.
  auto it = mine.find(scope_id.get<std::string>());
  if (it == mine.end())
    return std::unexpected(RpcError{rpc_code::kRefused, "unknown scope " + scope_id.get<std::string>()});
  out.push_back(it->second);
  return out;
}

namespace {

void split_scopes(const auto& scopes, std::vector<fs::path>& folders, std::vector<fs::path>& files) {
  for (const auto& scope : scopes) (scope.folder ? folders : files).push_back(scope.path);
}

}  // namespace

Service::Reply Service::input_probe(const std::string& session_id, const oxv::Json& params) {
  auto path = text_member(params, "path");
  if (!path) return std::unexpected(RpcError{rpc_code::kInvalidParams, path.error()});
  // Without a scope_id the path may lie in any scope of the session; with one, only in that scope.
  OXV_TRY(auto scopes, scopes_for(session_id, params.value("scope_id", oxv::Json())));
  std::vector<fs::path> folders, files;
  split_scopes(scopes, folders, files);
  auto input = check_input(folders, files, *path);
  if (!input) return std::unexpected(RpcError{rpc_code::kRefused, input.error()});
  auto format = engines::detect_format(input->path);
  if (!format) return std::unexpected(RpcError{rpc_code::kRefused, "cannot read " + *path + ": " + format.error()});
  // The content and the name are judged separately and both are reported. Unlike plan_create, a
  // probe does not refuse an unknown or mismatched format; it shows an empty format or
  // matches_extension as false.
  const std::string by_name = engines::format_of_extension(input->path);
  oxv::Json out = {{"ok", true},
                   {"path", input->path.string()},
                   {"format", *format},
                   {"extension_format", by_name},
                   {"matches_extension", !format->empty() && *format == by_name},
                   {"format_hint", params.value("format_hint", oxv::Json())},
                   {"size_bytes", input->size}};
  if (!format->empty()) {
    auto described = engines_.describe(input->path, *format);
    if (!described) return std::unexpected(RpcError{rpc_code::kRefused, described.error()});
    // The engine's details only fill in keys that are still free, so they cannot replace the path,
    // format or size set above.
    for (const auto& [key, value] : described->items())
      if (!out.contains(key)) out[key] = value;
  }
  return out;
}

Service::Reply Service::plan_create(const std::string& session_id, const oxv::Json& params) {
  auto refuse = [](std::string text) { return std::unexpected(RpcError{rpc_code::kRefused, std::move(text)}); };
  auto input_text = text_member(params, "input");
  auto output_text = text_member(params, "output");
  auto dst = text_member(params, "dst_format");
  if (!input_text || !output_text || !dst)
    return std::unexpected(RpcError{rpc_code::kInvalidParams, "input, output and dst_format must be strings"});
  std::string src = "auto";
  if (auto it = params.find("src_format"); it != params.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(RpcError{rpc_code::kInvalidParams, "src_format must be a string"});
    src = it->get<std::string>();
  }
  // Any value other than true, including an absent one, means that existing files are kept.
  const bool overwrite = params.value("overwrite", oxv::Json(false)) == true;

  // Parameters: the coordinate systems go to the engines; anything of tiled 3D output is refused.
  const oxv::Json plan_params = params.value("params", oxv::Json::object());
  if (!plan_params.is_object()) return std::unexpected(RpcError{rpc_code::kInvalidParams, "params must be an object"});
  // A tile parameter set to null counts as not given, so a client may send its full set of fields
  // with the unused ones null.
  for (auto name : kTileParams) {
    auto it = plan_params.find(std::string(name));
    if (it != plan_params.end() && !it->is_null()) return refuse(std::string(kTiledRefusal));
  }
  // An empty list keeps nothing in particular and passes; a list such as [2], or a value that is
  // no list, is refused.
  if (auto it = plan_params.find("classes_keep"); it != plan_params.end() && !it->is_null() && !(it->is_array() && it->empty()))
    return refuse(std::string(kTiledRefusal));
  if (plan_params.value("allow_zero_anchor", oxv::Json(false)) == true) return refuse(std::string(kTiledRefusal));
  engines::Params engine_params;
  // An absent or null coordinate system leaves the field at its default, and the engines get to
  // see that.
  for (const char* name : {"src_crs", "dst_crs"}) {
    auto it = plan_params.find(name);
    if (it == plan_params.end() || it->is_null()) continue;
    if (!it->is_string()) return std::unexpected(RpcError{rpc_code::kInvalidParams, std::string(name) + " must be a string"});
    (std::string_view(name) == "src_crs" ? engine_params.src_crs : engine_params.dst_crs) = it->get<std::string>();
  }
  if (auto it = plan_params.find("src_epsg"); it != plan_params.end() && !it->is_null()) {
    auto epsg = oxv::json::as_u64(*it);
    // The bound is the largest 32-bit value. Without it the cast would wrap, and 4294967296 would
    // quietly become 0.
    if (!epsg || *epsg > 0xffffffffu) return std::unexpected(RpcError{rpc_code::kInvalidParams, "src_epsg must be a whole number"});
    engine_params.src_epsg = static_cast<std::uint32_t>(*epsg);
  }

  // The input scope is optional, and without it all of the session's scopes apply. The output
  // scope further down must be named.
  OXV_TRY(auto input_scopes, scopes_for(session_id, params.value("input_scope_id", oxv::Json())));
  std::vector<fs::path> folders, files;
  split_scopes(input_scopes, folders, files);
  auto input = check_input(folders, files, *input_text);
  if (!input) return refuse(input.error());

  // The format comes from the content. The file name and src_format can only contradict it:
  // map.png holding a tiff is refused, while an extension that gives no format is let through.
  auto content = engines::detect_format(input->path);
  if (!content) return refuse("cannot read " + *input_text + ": " + content.error());
  if (content->empty()) return refuse("the format of " + *input_text + " is not one this converter knows");
  const std::string by_name = engines::format_of_extension(input->path);
  if (!by_name.empty() && by_name != *content) return refuse("input is " + *content + " but its name says " + by_name);
  if (src != "auto" && src != *content) return refuse("input is " + *content + " but src_format says " + src);

  // The route is chosen from the detected format, so a src_format of auto needs no handling of its
  // own.
  auto route = engines_.route(*content, *dst, engine_params);
  if (!route) return refuse(route.error());

  const oxv::Json output_scope_id = params.value("output_scope_id", oxv::Json());
  // This check must come before scopes_for: a null id there would mean every scope, possibly none,
  // and front() below needs an element.
  if (!output_scope_id.is_string())
    return std::unexpected(RpcError{rpc_code::kInvalidParams, "output_scope_id must be a string"});
  OXV_TRY(auto output_scopes, scopes_for(session_id, output_scope_id));
  if (!output_scopes.front().folder) return refuse("the output scope must be a folder");
  // Takes the target from the route rather than the request, so a derived file name follows the
  // format the engines settled on.
  auto output = check_output(output_scopes.front().path, *output_text, input->path, route->dst, overwrite);
  if (!output) return refuse(output.error());

  // Only makes the plan, from paths that are already resolved and checked. Approval and submission
  // are separate requests that name it by its plan_id.
  return jobs_.create_plan(PlanRequest{session_id, input->path, *output, *route, overwrite});
}

Service::Reply Service::events_subscribe(const std::string& session_id, const oxv::Json& params) {
  std::set<std::string> topics;
  // Entries that are not strings are skipped and duplicates collapse in the set. Without a topics
  // list an empty set is passed on.
  if (auto it = params.find("topics"); it != params.end() && it->is_array())
    for (const auto& topic : *it)
      if (topic.is_string()) topics.insert(topic.get<std::string>());
  return events_.subscribe(session_id, std::move(topics), u64_member(params, "after_sequence", 0));
}

Service::Reply Service::events_next(const std::string& session_id, const oxv::Json& params) {
  auto id = text_member(params, "subscription_id");
  if (!id) return std::unexpected(RpcError{rpc_code::kInvalidParams, id.error()});
  // By default there is no wait and a limit of 100. The call runs on the connection's own thread,
  // so while it waits, later requests on that connection wait too, but other connections go on.
  auto batch = events_.next(session_id, *id, u64_member(params, "after_sequence", 0), u64_member(params, "wait_ms", 0),
                            static_cast<std::size_t>(u64_member(params, "limit", 100)));
  if (!batch) return std::unexpected(RpcError{rpc_code::kRefused, batch.error()});
  return std::move(*batch);
}

}  // namespace converter
