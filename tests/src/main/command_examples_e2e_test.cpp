// The examples of docs/command_examples.md, read from the file itself and run in order through the real
// `oxvantis --headless`, with the settings the examples name and a scripted loopback gateway standing in
// for the model. Each request line is sent as it is written, with only its placeholders filled: the
// paths of the examples by folders of the test, ids by the ids earlier replies gave, "<sha256>" by the
// digest a reply named, "<the prepared entry>" by the entry mcp_user_prepare answered. Each shown reply
// and event must match what the program sends, in the parts the example shows ("…" stands for what it
// cuts); a request shown without a reply must succeed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "support/headless.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr std::string_view kCeEllipsis = "\xE2\x80\xA6";  // "…"

// ---- The examples as the doc writes them ----

struct CeStep {
  int line = 0;
  std::string request;
  std::vector<std::string> shown;  // the "-> " lines after it
};

// Every request line of the doc's code blocks (indented by four spaces after a blank line) with the
// lines it shows after it. A line of a code block that is neither is a failure: the doc's form changed
// under the test.
std::vector<CeStep> ce_read_steps(const fs::path& doc) {
  std::ifstream in(doc);
  EXPECT_TRUE(in) << "cannot read " << doc;
  std::vector<CeStep> steps;
  std::string line;
  bool blank = true;
  bool in_block = false;
  for (int number = 1; std::getline(in, line); ++number) {
    in_block = line.starts_with("    ") && (in_block || blank);
    blank = line.find_first_not_of(' ') == std::string::npos;
    if (!in_block) continue;
    const std::string text = line.substr(4);
    if (text.starts_with("{\"id\"")) {
      steps.push_back({number, text, {}});
    } else if (text.starts_with("-> ") && !steps.empty()) {
      steps.back().shown.push_back(text.substr(3));
    } else {
      ADD_FAILURE() << doc << ":" << number << ": an indented line that is no request and no shown reply: " << text;
    }
  }
  return steps;
}

// ---- Shown replies as patterns ----

// A shown value: JSON in which "…" stands for any value, for further members of an object or items of an
// array, and for any text inside a string.
struct CePattern {
  enum Kind { kAny, kValue, kText, kObject, kArray } kind = kAny;
  Json value;
  std::string text;
  std::vector<std::pair<std::string, CePattern>> members;
  std::vector<CePattern> items;
  bool open = false;
};

class CeParser {
 public:
  explicit CeParser(std::string_view text) : text_(text) {}

  std::optional<CePattern> parse(std::string& why) {
    CePattern out;
    if (!value(out) || (space(), at_ != text_.size())) {
      why = "cannot read the shown reply at offset " + std::to_string(at_) + ": " + std::string(text_.substr(at_, 40));
      return std::nullopt;
    }
    return out;
  }

 private:
  void space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
  }
  bool ellipsis() {
    space();
    if (!text_.substr(at_).starts_with(kCeEllipsis)) return false;
    at_ += kCeEllipsis.size();
    return true;
  }
  bool take(char c) {
    space();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool string(std::string& out) {
    space();
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    std::size_t end = at_ + 1;
    while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
    if (end >= text_.size()) return false;
    auto parsed = oxv::json::parse(text_.substr(at_, end + 1 - at_));
    if (!parsed || !parsed->is_string()) return false;
    out = parsed->get<std::string>();
    at_ = end + 1;
    return true;
  }
  bool value(CePattern& out) {
    if (ellipsis()) {
      out.kind = CePattern::kAny;
      return true;
    }
    space();
    if (take('{')) {
      out.kind = CePattern::kObject;
      if (take('}')) return true;
      do {
        if (ellipsis()) {
          out.open = true;
          continue;
        }
        std::string key;
        CePattern member;
        if (!string(key) || !take(':') || !value(member)) return false;
        out.members.emplace_back(std::move(key), std::move(member));
      } while (take(','));
      return take('}');
    }
    if (take('[')) {
      out.kind = CePattern::kArray;
      if (take(']')) return true;
      do {
        if (ellipsis()) {
          out.open = true;
          continue;
        }
        CePattern item;
        if (!value(item)) return false;
        out.items.push_back(std::move(item));
      } while (take(','));
      return take(']');
    }
    if (at_ < text_.size() && text_[at_] == '"') {
      out.kind = CePattern::kText;
      return string(out.text);
    }
    std::size_t end = at_;
    while (end < text_.size() && std::string_view(",]} \t").find(text_[end]) == std::string_view::npos) ++end;
    auto parsed = oxv::json::parse(text_.substr(at_, end - at_));
    if (!parsed || parsed->is_object() || parsed->is_array() || parsed->is_string()) return false;
    out.kind = CePattern::kValue;
    out.value = std::move(*parsed);
    at_ = end;
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// ---- Matching, with what earlier replies told ----

// The ids the doc shows stand for the ids the program made; "<name>" placeholders for the text a reply
// put there.
struct CeBindings {
  std::map<std::string, std::string> ids;     // doc id -> the program's
  std::map<std::string, std::string> actual;  // the program's id -> doc id
  std::map<std::string, std::string> placeholders;
};

// An identifier the system made: a prefix, "_" and base-36 or decimal parts, digits among them.
bool ce_is_id(const std::string& text) {
  static const std::regex id("[a-z]+(_[0-9a-z]+)+");
  return std::regex_match(text, id) && text.find_first_of("0123456789") != std::string::npos;
}

// A time in milliseconds: any such time matches.
bool ce_is_time(const Json& value) {
  return value.is_number_integer() && value.get<std::int64_t>() >= 1000000000000;
}

std::string ce_regex_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

bool ce_match(const CePattern& p, const Json& got, CeBindings& b, const std::string& where, std::string& why);

bool ce_match_text(const std::string& shown, const Json& got, CeBindings& b, const std::string& where, std::string& why) {
  if (!got.is_string()) {
    why = where + ": shown text \"" + shown + "\", got " + oxv::json::compact(got);
    return false;
  }
  const std::string& text = got.get_ref<const std::string&>();
  if (ce_is_id(shown)) {
    auto known = b.ids.find(shown);
    if (known != b.ids.end()) {
      if (known->second == text) return true;
      why = where + ": " + shown + " stands for " + known->second + ", got " + text;
      return false;
    }
    if (auto taken = b.actual.find(text); taken != b.actual.end()) {
      why = where + ": " + shown + " and " + taken->second + " both got " + text;
      return false;
    }
    b.ids[shown] = text;
    b.actual[text] = shown;
    return true;
  }
  // "…" is any text; "<name>" a placeholder, a digest of 64 hex digits for "<sha256>".
  static const std::regex parts("\xE2\x80\xA6|<[a-z0-9 ]+>");
  std::string pattern;
  std::vector<std::string> names;
  std::size_t last = 0;
  for (auto it = std::sregex_iterator(shown.begin(), shown.end(), parts); it != std::sregex_iterator(); ++it) {
    pattern += ce_regex_escape(std::string_view(shown).substr(last, it->position() - last));
    const std::string part = it->str();
    if (part == kCeEllipsis) {
      pattern += "[\\s\\S]*";
    } else if (auto bound = b.placeholders.find(part); bound != b.placeholders.end()) {
      pattern += ce_regex_escape(bound->second);
    } else {
      pattern += part == "<sha256>" ? "([0-9a-f]{64})" : "([\\s\\S]+?)";
      names.push_back(part);
    }
    last = it->position() + it->length();
  }
  pattern += ce_regex_escape(std::string_view(shown).substr(last));
  std::smatch found;
  if (!std::regex_match(text, found, std::regex(pattern))) {
    why = where + ": shown \"" + shown + "\", got \"" + text + "\"";
    return false;
  }
  for (std::size_t i = 0; i < names.size(); ++i) b.placeholders[names[i]] = found[i + 1].str();
  return true;
}

bool ce_match(const CePattern& p, const Json& got, CeBindings& b, const std::string& where, std::string& why) {
  switch (p.kind) {
    case CePattern::kAny: return true;
    case CePattern::kValue:
      if (p.value == got || (ce_is_time(p.value) && ce_is_time(got))) return true;
      why = where + ": shown " + oxv::json::compact(p.value) + ", got " + oxv::json::compact(got);
      return false;
    case CePattern::kText: return ce_match_text(p.text, got, b, where, why);
    case CePattern::kObject: {
      if (!got.is_object()) {
        why = where + ": shown an object, got " + oxv::json::compact(got);
        return false;
      }
      for (const auto& [key, member] : p.members) {
        auto it = got.find(key);
        if (it == got.end()) {
          why = where + ": no key \"" + key + "\" in " + oxv::json::compact(got);
          return false;
        }
        if (!ce_match(member, *it, b, where + "." + key, why)) return false;
      }
      if (!p.open && got.size() != p.members.size()) {
        why = where + ": more keys than shown in " + oxv::json::compact(got);
        return false;
      }
      return true;
    }
    case CePattern::kArray: {
      if (!got.is_array()) {
        why = where + ": shown an array, got " + oxv::json::compact(got);
        return false;
      }
      if (!p.open && got.size() != p.items.size()) {
        why = where + ": shown " + std::to_string(p.items.size()) + " items, got " + oxv::json::compact(got);
        return false;
      }
      if (!p.open) {
        for (std::size_t i = 0; i < p.items.size(); ++i) {
          if (!ce_match(p.items[i], got[i], b, where + "[" + std::to_string(i) + "]", why)) return false;
        }
        return true;
      }
      // With "…" the shown items appear in order among others.
      std::size_t next = 0;
      for (std::size_t i = 0; i < p.items.size(); ++i) {
        bool found = false;
        while (!found && next < got.size()) {
          CeBindings trial = b;
          std::string ignored;
          found = ce_match(p.items[i], got[next++], trial, where, ignored);
          if (found) b = std::move(trial);
        }
        if (!found) {
          why = where + ": no item as shown (" + std::to_string(i) + ") in " + oxv::json::compact(got);
          return false;
        }
      }
      return true;
    }
  }
  return false;
}

// ---- Filling the placeholders of a line ----

std::string ce_replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A request as it is sent: the doc's paths moved into the test's folders, its ids and placeholders filled.
std::string ce_fill_request(std::string text, const std::vector<std::pair<std::string, std::string>>& paths,
                            const CeBindings& b, const std::map<std::string, std::string>& entries) {
  for (const auto& [from, to] : paths) text = ce_replace_all(std::move(text), from, to);
  for (const auto& [name, value] : entries) text = ce_replace_all(std::move(text), name, value);
  for (const auto& [name, value] : b.placeholders) text = ce_replace_all(std::move(text), name, value);
  static const std::regex quoted("\"([a-z]+(?:_[0-9a-z]+)+)\"");
  std::string out;
  std::size_t last = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), quoted); it != std::sregex_iterator(); ++it) {
    out += text.substr(last, it->position(1) - last);
    const std::string id = (*it)[1].str();
    auto bound = b.ids.find(id);
    if (ce_is_id(id)) {
      EXPECT_NE(bound, b.ids.end()) << "the request uses " << id << " before a reply named it: " << text;
    }
    out += bound != b.ids.end() ? bound->second : id;
    last = it->position(1) + it->length(1);
  }
  return out + text.substr(last);
}

// ---- The stand-ins the examples need ----

// The model of the run example: it writes agenda.md (four lines) and answers.
Json ce_gateway_script() {
  return Json::array({
      {{"path", "/v1/models"},
       {"json", {{"object", "list"}, {"data", Json::array({{{"id", "deepseek-chat"}, {"object", "model"}}})}}},
       {"times", 100}},
      script::tool_call("call_agenda", "write", {{"path", "agenda.md"}, {"content", "# Q3 review\n\n1. Results\n2. Plans\n"}}),
      script::text_stream({"The agenda is in ", "agenda.md."}),
  });
}

// The user's MCP server: a scripted server offering search_notes, which starts only when the program
// passed it the secret the entry references.
void ce_write_notes_server(const fs::path& path, const std::string& secret) {
  oxv::testing::write_file(path, "#!/bin/sh\n[ \"$NOTES_TOKEN\" = \"" + secret +
                                     "\" ] || { echo \"NOTES_TOKEN was not passed\" >&2; exit 3; }\nexec " OXV_BINARY_DIR
                                     "/tests/mcp_script_server --tools=search_notes\n");
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

TEST(CommandExamplesEndToEnd, EveryExampleAnswersAsTheDocShows) {
  const auto steps = ce_read_steps(fs::path(OXV_SOURCE_DIR) / "docs" / "command_examples.md");
  ASSERT_GE(steps.size(), 15u) << "the examples were not found";

  oxv::testing::TempHome home;
  const fs::path root = fs::canonical(home.root());
  fs::create_directories(root / "work");
  fs::create_directories(root / "bin");
  const std::string secret = "notes-secret-for-the-examples";
  ce_write_notes_server(root / "bin" / "notes-mcp", secret);
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"/home/me/work", (root / "work").string()},
      {"/usr/local/bin/notes-mcp", (root / "bin" / "notes-mcp").string()},
  };

  oxv::testing::ScriptedGateway gw(ce_gateway_script());
  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  // The settings the examples name, with nothing of this machine's deciding the catalog or the model;
  // one gateway attempt without a pause, as in the other tests of runs.
  options.env = {"OXVANTIS_GATEWAY_BASE_URL=" + gw.base_url(),
                 "OXVANTIS_SESSION_TOKEN=sk-examples-token",
                 "OXVANTIS_MODEL_CATALOG_SOURCE=model_list",
                 "OXVANTIS_MODEL_LIST_URL=" + gw.base_url() + "/models",
                 "OXVANTIS_MODEL_CATALOG_URL=",
                 "OXVANTIS_DEFAULT_MODEL=",
                 "OXV_CHAT_MODEL=",
                 "OXVANTIS_AGENT_MAX_STEPS=",
                 "OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS=1",
                 "OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS=0",
                 "NOTES_TOKEN=" + secret};
  oxv::testing::HeadlessApp app(options);
  ASSERT_TRUE(app.started());

  CeBindings bindings;
  std::map<std::string, std::string> entries;  // "<the prepared entry>" and its kin, by command
  for (const CeStep& step : steps) {
    SCOPED_TRACE("docs/command_examples.md:" + std::to_string(step.line) + ": " + step.request);
    const std::string sent = ce_fill_request(step.request, paths, bindings, entries);
    const auto request = oxv::json::parse(sent);
    ASSERT_TRUE(request && request->is_object() && request->contains("id")) << "not a request: " << sent;
    app.send_line(sent);
    const oxv::testing::HeadlessReply reply = app.wait_reply((*request)["id"]);
    ASSERT_TRUE(reply.arrived());

    bool reply_shown = false;
    for (const std::string& shown_line : step.shown) {
      std::string filled = shown_line;
      for (const auto& [from, to] : paths) filled = ce_replace_all(std::move(filled), from, to);
      std::string why;
      const auto pattern = CeParser(filled).parse(why);
      ASSERT_TRUE(pattern) << why;
      const bool event = pattern->kind == CePattern::kObject &&
                         std::any_of(pattern->members.begin(), pattern->members.end(),
                                     [](const auto& m) { return m.first == "event"; });
      if (!event) {
        reply_shown = true;
        EXPECT_TRUE(ce_match(*pattern, reply.line, bindings, "reply", why)) << why << "\n" << reply;
        continue;
      }
      const auto line = app.wait_line(
          [&](const Json& l) {
            CeBindings trial = bindings;
            std::string ignored;
            return l.contains("event") && ce_match(*pattern, l, trial, "event", ignored);
          },
          shown_line);
      ASSERT_TRUE(line) << "no event as shown: " << shown_line;
      EXPECT_TRUE(ce_match(*pattern, *line, bindings, "event", why)) << why;
    }
    if (!reply_shown) {
      EXPECT_TRUE(reply.ok()) << reply;
    }
    if ((*request)["cmd"] == "mcp_user_prepare" && reply.ok()) {
      entries["<the prepared entry>"] = oxv::json::compact(reply.value());
    }
  }

  // The run example asked the model with the doc's prompt, and the file it wrote is gone with the
  // rollback that closed that example.
  bool prompt_sent = false;
  for (const auto& r : gw.requests()) prompt_sent = prompt_sent || r.body.find("agenda.md") != std::string::npos;
  EXPECT_TRUE(prompt_sent);
  EXPECT_FALSE(fs::exists(root / "work" / "Q3 review" / "agenda.md"));
  EXPECT_EQ(app.quit().code, 0);
}

// The patterns themselves: what "…", ids, times and placeholders match, so a doc example that shows more
// than the program answers cannot pass.
TEST(CommandExamplesEndToEnd, ShownPartsMatchOnlyWhatTheyShow) {
  struct Case {
    const char* shown;
    const char* got;
    bool match;
  } cases[] = {
      {R"({"id":1,"ok":{"a":1,…}})", R"({"id":1,"ok":{"a":1,"b":2}})", true},
      {R"({"id":1,"ok":{"a":1}})", R"({"id":1,"ok":{"a":1,"b":2}})", false},  // a key the example leaves out
      {R"({"id":1,"ok":{"a":2,…}})", R"({"id":1,"ok":{"a":1,"b":2}})", false},
      {R"({"id":1,"ok":{"c":…,…}})", R"({"id":1,"ok":{"a":1}})", false},  // a key the reply lacks
      {R"({"id":1,"ok":[…,"N",…]})", R"({"id":1,"ok":["A","N","Z"]})", true},
      {R"({"id":1,"ok":[…,"N",…]})", R"({"id":1,"ok":["A","Z"]})", false},
      {R"({"id":1,"ok":[]})", R"({"id":1,"ok":["A"]})", false},
      {R"({"id":1,"ok":{"t":1797700960422}})", R"({"id":1,"ok":{"t":1798465373511}})", true},  // times
      {R"({"id":1,"ok":{"n":4}})", R"({"id":1,"ok":{"n":5}})", false},
      {R"({"id":1,"ok":"ab…yz"})", R"({"id":1,"ok":"ab-middle-yz"})", true},
      {R"({"id":1,"ok":"ab…yz"})", R"({"id":1,"ok":"ab-middle-y"})", false},
      {R"({"id":1,"ok":"s:<sha256>"})", R"({"id":1,"ok":"s:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"})", true},
      {R"({"id":1,"ok":"s:<sha256>"})", R"({"id":1,"ok":"s:xyz"})", false},
      {R"({"id":1,"ok":["ses_0mx_0001","ses_0mx_0001"]})", R"({"id":1,"ok":["ses_9_1","ses_9_1"]})", true},
      {R"({"id":1,"ok":["ses_0mx_0001","ses_0mx_0001"]})", R"({"id":1,"ok":["ses_9_1","ses_9_2"]})", false},
      {R"({"id":1,"ok":["ses_0mx_0001","ses_0mx_0002"]})", R"({"id":1,"ok":["ses_9_1","ses_9_1"]})", false},
      {R"({"id":1,"ok":"search_notes"})", R"({"id":1,"ok":"other_notes"})", false},  // words are no ids
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    std::string why;
    const auto pattern = CeParser(c.shown).parse(why);
    ASSERT_TRUE(pattern) << why;
    CeBindings bindings;
    EXPECT_EQ(ce_match(*pattern, *oxv::json::parse(c.got), bindings, "reply", why), c.match) << c.got << " " << why;
  }
  // A bound id fills later requests.
  CeBindings bindings;
  std::string why;
  ASSERT_TRUE(ce_match(*CeParser(R"({"id":"ses_0mx_0001"})").parse(why), *oxv::json::parse(R"({"id":"ses_9_1"})"),
                       bindings, "reply", why));
  EXPECT_EQ(ce_fill_request(R"({"id": 2, "args": {"sessionId": "ses_0mx_0001", "title": "a_b"}})", {}, bindings, {}),
            R"({"id": 2, "args": {"sessionId": "ses_9_1", "title": "a_b"}})");
}

}  // namespace
