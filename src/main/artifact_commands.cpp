/*
 * Seven command bodies decode their call, reach the artifact store through the plugin host and
 * turn the store's answer into JSON. Control takes the same path in each: host, arguments,
 * service, store call, reply, and the first step that fails ends the command with its error.
 * Commands on one artifact share a helper for the steps before the store call, while listing and
 * registering spell theirs out because their arguments differ. Nothing is cached between calls, so
 * each call resolves the store afresh.
 */
#include "main/artifact_commands.h"

#include <fmt/format.h>

#include "artifact_store/store.h"
#include "platform/reveal.h"

namespace main_app {

const oxv::Record<ArtifactLocationInput>& record_fields(oxv::Of<ArtifactLocationInput>) {
  using L = ArtifactLocationInput;
  // Built on first use and kept for the life of the program, so the returned reference never
  // dangles.
  static const oxv::Record<L> record("ArtifactLocationInput", {}, oxv::required("kind", &L::kind),
                                     oxv::required("path", &L::path));
  return record;
}

const oxv::Record<ArtifactRegisterRequest>& record_fields(oxv::Of<ArtifactRegisterRequest>) {
  using R = ArtifactRegisterRequest;
  // The keys inside the request are snake_case, unlike the camelCase names of the command's own
  // arguments such as "projectId". A field declared optional here must be a std::optional member,
  // so that artifact_registration can tell "not sent" from a value and fill in its default.
  static const oxv::Record<R> record(
      "ArtifactRegisterRequest", {}, oxv::required("project_id", &R::project_id),
      oxv::required("session_id", &R::session_id), oxv::required("run_id", &R::run_id),
      oxv::required("tool_id", &R::tool_id), oxv::required("provider_module_id", &R::provider_module_id),
      oxv::optional("provider_digest", &R::provider_digest), oxv::required("media_type", &R::media_type),
      oxv::required("location", &R::location), oxv::optional("quarantine_status", &R::quarantine_status),
      oxv::optional("provenance_status", &R::provenance_status),
      oxv::optional("provenance_summary", &R::provenance_summary), oxv::optional("caller_sha256", &R::caller_sha256));
  return record;
}

oxv::Result<artifact_store::ArtifactRegistration> artifact_registration(const ArtifactRegisterRequest& request) {
  using artifact_store::LocationKind;
  using artifact_store::QuarantineStatus;
  artifact_store::ArtifactRegistration out;
  // The match is exact and case-sensitive: "project" and "quarantine" pass, "Project" or an empty
  // kind is refused before anything else is copied.
  if (request.location.kind == "project") {
    out.location.kind = LocationKind::project_relative;
  } else if (request.location.kind == "quarantine") {
    out.location.kind = LocationKind::quarantine;
  } else {
    return oxv::fail(fmt::format("invalid artifact location kind: {}", request.location.kind));
  }
  out.location.path = request.location.path;
  out.project_id = request.project_id;
  out.session_id = request.session_id;
  out.run_id = request.run_id;
  out.tool_id = request.tool_id;
  out.provider_module_id = request.provider_module_id;
  out.provider_digest = request.provider_digest;
  out.media_type = request.media_type;
  // Needs the location kind set above, so it must stay after that mapping. With no status in the
  // request, a "quarantine" location becomes pending and a "project" location becomes
  // not_required; a status in the request is taken as it is.
  out.quarantine_status = request.quarantine_status.value_or(
      out.location.kind == LocationKind::quarantine ? QuarantineStatus::pending : QuarantineStatus::not_required);
  out.provenance_status = request.provenance_status.value_or(artifact_store::ProvenanceStatus::declared);
  // The registration holds a plain string, so an absent summary and an empty one end up the same.
  out.provenance_summary = request.provenance_summary.value_or("");
  return out;
}

namespace {

using oxv::Json;
using Store = plugin_runtime::PluginService<artifact_store::ArtifactStore>;

// The arguments of the commands on one artifact, decoded in the order the front end's names list them.
struct ArtifactArgs {
  // Shared ownership keeps the plugin host alive for as long as the command holds its arguments.
  std::shared_ptr<plugin_runtime::ServiceHost> host;
  std::string project_id;
  std::string session_id;
  std::string artifact_id;
};

// The host is asked for first, so a command without one reports that state error even when its
// arguments are wrong too. With `with_artifact` false, "artifactId" is not read and artifact_id
// stays empty.
oxv::Result<ArtifactArgs> artifact_args(const ArtifactServiceHost& host_of, const CommandCall& call,
                                        bool with_artifact) {
  ArtifactArgs out;
  OXV_TRY(out.host, host_of(call));
  OXV_TRY(out.project_id, arg<std::string>(call, "projectId"));
  OXV_TRY(out.session_id, arg<std::string>(call, "sessionId"));
  if (with_artifact) {
    OXV_TRY(out.artifact_id, arg<std::string>(call, "artifactId"));
  }
  return out;
}

// The result carries the in-flight guard along with the service pointer, so callers keep the whole
// value and not just the pointer.
oxv::Result<Store> artifact_service(plugin_runtime::ServiceHost& host) {
  return plugin_runtime::resolve_plugin_service_as<artifact_store::ArtifactStore>(host, "service.artifacts");
}

// One store call on one artifact with the service resolved and its guard held across the call.
template <class F>
oxv::Result<Json> on_artifact(const ArtifactServiceHost& host_of, const CommandCall& call, F&& body) {
  OXV_TRY(const ArtifactArgs args, artifact_args(host_of, call, true));
  // A local of this function on purpose: it is destroyed after `body` has returned, which keeps
  // the service usable for the whole store call. A body must therefore not keep the store
  // reference for later.
  OXV_TRY(const Store store, artifact_service(*args.host));
  return body(*store.service, args);
}

}  // namespace

// Each body captures its own copy of `host_of`, so the bodies can run long after this function has
// returned. Assigning through the map's index replaces a body already registered under the same
// name.
void add_artifact_commands(std::map<std::string, CommandBody, std::less<>>& bodies, ArtifactServiceHost host_of) {
  using artifact_store::ArtifactStore;

  bodies["artifact_list"] = [host_of](const CommandCall& call) -> oxv::Result<Json> {
    // Passes false because a listing covers the whole session and has no "artifactId" to decode.
    OXV_TRY(const ArtifactArgs args, artifact_args(host_of, call, false));
    OXV_TRY(const Store store, artifact_service(*args.host));
    OXV_TRY(const auto records, store.service->list(args.project_id, args.session_id));
    return json_list(records);
  };

  bodies["artifact_get"] = [host_of](const CommandCall& call) {
    return on_artifact(host_of, call, [](ArtifactStore& store, const ArtifactArgs& args) -> oxv::Result<Json> {
      OXV_TRY(const auto record, store.get(args.project_id, args.session_id, args.artifact_id));
      // An unknown artifact is a normal answer here, JSON null, whereas artifact_reveal treats it
      // as an error.
      return record ? record->to_json_value() : Json(nullptr);
    });
  };

  bodies["artifact_reveal"] = [host_of](const CommandCall& call) {
    return on_artifact(host_of, call, [](ArtifactStore& store, const ArtifactArgs& args) -> oxv::Result<Json> {
      OXV_TRY(const auto content, store.resolve_content(args.project_id, args.session_id, args.artifact_id));
      if (!content) return oxv::fail("artifact not found");
      // The file manager is asked before the reply is built, so a failure to show the file fails
      // the command and no path is returned.
      OXV_TRY_VOID(platform::reveal_in_file_manager(content->path));
      Json out = Json::object();
      out["record"] = content->record.to_json_value();
      out["absolute_path"] = content->path.string();
      return out;
    });
  };

  bodies["artifact_remove"] = [host_of](const CommandCall& call) {
    return on_artifact(host_of, call, [](ArtifactStore& store, const ArtifactArgs& args) -> oxv::Result<Json> {
      OXV_TRY(const bool removed, store.remove(args.project_id, args.session_id, args.artifact_id));
      // The reply is the store's own boolean, so false reaches the front end as a successful call
      // and not as an error.
      return Json(removed);
    });
  };

  bodies["artifact_register"] = [host_of](const CommandCall& call) -> oxv::Result<Json> {
    OXV_TRY(const std::shared_ptr<plugin_runtime::ServiceHost> host, host_of(call));
    OXV_TRY(const auto request, arg<ArtifactRegisterRequest>(call, "request"));
    OXV_TRY(const Store store, artifact_service(*host));
    // Mapped before the store call, so an unknown location kind ends the command with nothing
    // registered.
    OXV_TRY(const auto registration, artifact_registration(request));
    OXV_TRY(const auto record, store.service->register_artifact(registration));
    return record.to_json_value();
  };

  bodies["artifact_approve"] = [host_of](const CommandCall& call) {
    return on_artifact(host_of, call, [](ArtifactStore& store, const ArtifactArgs& args) -> oxv::Result<Json> {
      OXV_TRY(const auto record, store.approve_quarantine(args.project_id, args.session_id, args.artifact_id));
      return record.to_json_value();
    });
  };

  bodies["artifact_reject"] = [host_of](const CommandCall& call) {
    return on_artifact(host_of, call, [](ArtifactStore& store, const ArtifactArgs& args) -> oxv::Result<Json> {
      OXV_TRY(const auto record, store.reject_quarantine(args.project_id, args.session_id, args.artifact_id));
      return record.to_json_value();
    });
  };
}

}  // namespace main_app
