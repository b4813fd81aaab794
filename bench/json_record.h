// The stored record the JSON benchmarks parse and write: a session transcript of about 1 MiB with nested
// tool calls, mixed-script text with escapes, integers and floats. Shared by json_bench and the program
// that json_vs_python.py races against Python's json.loads.
#pragma once
#include <string>

#include "common/json.h"

namespace oxv_bench {

inline oxv::Json bench_transcript() {
  oxv::Json doc = oxv::Json::object();
  doc["schema"] = "oxvantis.transcript.v1";
  doc["session"] = {{"id", "ses_lx2k9q_1a"}, {"title", "季度汇报 deck"}, {"created_at", 1718000000000ULL},
                    {"model", {{"name", "default"}, {"temperature", 0.7}}}};
  oxv::Json messages = oxv::Json::array();
  std::size_t size = 0;
  for (int i = 0; size < (1u << 20); ++i) {
    oxv::Json m = oxv::Json::object();
    m["id"] = "msg_" + std::to_string(i);
    m["role"] = i % 2 == 0 ? "user" : "assistant";
    m["content"] = "第" + std::to_string(i) + "页：把\"营收\"图表换成柱状图，并在备注里写明数据来源。\n"
                   "Please keep the layout; path C:\\deck\\slide" + std::to_string(i) + ".xml\tok.";
    m["created_at"] = 1718000000000ULL + static_cast<std::uint64_t>(i) * 1375;
    if (i % 2 == 1) {
      oxv::Json calls = oxv::Json::array();
      for (int c = 0; c < 2; ++c) {
        calls.push_back({{"id", "call_" + std::to_string(i) + "_" + std::to_string(c)},
                         {"type", "function"},
                         {"function",
                          {{"name", c == 0 ? "fs_stat" : "deck_patch"},
                           {"arguments", R"({"path":"slides/slide)" + std::to_string(i) + R"(.xml","max_depth":8})"}}}});
      }
      m["tool_calls"] = std::move(calls);
    }
    m["meta"] = {{"tokens", 300 + i % 97},
                 {"cost", 0.000125 * (i % 13)},
                 {"latency_ms", -1 * (i % 5)},
                 {"tags", {"draft", "zh", i % 3 == 0}},
                 {"ratio", 1.0 / (1 + i % 7)}};
    size += oxv::json::compact(m).size() + 1;
    messages.push_back(std::move(m));
  }
  doc["messages"] = std::move(messages);
  return doc;
}

}  // namespace oxv_bench
