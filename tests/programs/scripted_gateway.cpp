// The scripted model gateway as a program, for end-to-end tests that point the product at it through
// OXVANTIS_GATEWAY_BASE_URL. It serves the script file (format: tests/support/scripted_gateway.h) on
// 127.0.0.1, writes one line {"port": N, "base_url": "http://127.0.0.1:N/v1"} to standard output once it
// listens, appends each received request as one JSON line to the record file when one is given, and
// quits when its standard input ends.
//   scripted_gateway <script.json> [--record <requests.jsonl>]
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "common/json.h"
#include "support/scripted_gateway.h"

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 4 && std::string_view(argv[2]) == "--record")) {
    std::fprintf(stderr, "usage: scripted_gateway <script.json> [--record <requests.jsonl>]\n");
    return 2;
  }
  auto text = oxv::fs::read_file(argv[1]);
  if (!text) {
    std::fprintf(stderr, "scripted_gateway: cannot read %s: %s\n", argv[1], text.error().cause.c_str());
    return 2;
  }
  auto script = oxv::json::parse(*text);
  if (!script) {
    std::fprintf(stderr, "scripted_gateway: bad script: %s\n", script.error().c_str());
    return 2;
  }
  // The record outlives the gateway: connection threads may still be writing to it until the gateway's
  // server has joined them.
  std::mutex record_mutex;
  std::ofstream record;
  oxv::testing::ScriptedGateway gateway(*script);
  if (argc == 4) {
    record.open(argv[3], std::ios::app | std::ios::binary);
    if (!record) {
      std::fprintf(stderr, "scripted_gateway: cannot open %s\n", argv[3]);
      return 2;
    }
    gateway.on_request([&](const oxv::testing::RecordedRequest& request) {
      std::lock_guard lock(record_mutex);
      record << oxv::json::compact(request.to_json()) << '\n' << std::flush;
    });
  }
  oxv::Json ready = oxv::Json::object();
  ready["port"] = gateway.port();
  ready["base_url"] = gateway.base_url();
  std::cout << oxv::json::compact(ready) << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
