// The images API stand-in of the image generation tests: the scripted gateway (one reply per request,
// status, headers, JSON or text bodies, pauses, cut connections; every request recorded with its
// headers and body) answering in the images API's shapes, and a loopback file server for the result
// URLs a `url` answer names.
//
//   ScriptedGateway images;
//   images.push(images_script::b64(png));
//   env: "OXV_IMAGE_ENDPOINT=" + images_script::endpoint(images)
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/json.h"
#include "support/loopback_server.h"
#include "support/scripted_gateway.h"

namespace oxv::testing::images_script {

inline std::string endpoint(const ScriptedGateway& images) {
  return "http://127.0.0.1:" + std::to_string(images.port()) + "/v1/images/generations";
}

// {"data": [{"b64_json": ...}]} with extra headers ({"x-quota-credits-remaining": "5"}).
inline oxv::Json b64(const std::string& bytes, const oxv::Json& headers = oxv::Json::object()) {
  oxv::Json reply = {{"json", {{"data", oxv::Json::array({{{"b64_json", oxv::crypto::base64_encode(bytes)}}})}}}};
  if (!headers.empty()) reply["headers"] = headers;
  return reply;
}

// {"data": [{"url": ...}]}.
inline oxv::Json url(const std::string& location) {
  return {{"json", {{"data", oxv::Json::array({{{"url", location}}})}}}};
}

// An error status with a JSON body.
inline oxv::Json error(int status, const oxv::Json& body, const oxv::Json& headers = oxv::Json::object()) {
  oxv::Json reply = {{"status", status}, {"json", body}};
  if (!headers.empty()) reply["headers"] = headers;
  return reply;
}

// Serves the same bytes to every request, with the given status and content type.
class FileServer {
 public:
  explicit FileServer(std::string bytes, int status = 200, std::string type = "image/png")
      : server_(std::make_unique<LoopbackServer>([bytes = std::move(bytes), status, type = std::move(type)](
                                                     const ReceivedRequest&, LoopbackConnection& conn) {
          conn.write(http_reply(status, type, bytes));
        })) {}
  std::string url(const std::string& path = "/picture.png") const { return server_->url(path); }

 private:
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace oxv::testing::images_script
