/*
 * Declares small record and enumeration types with their field and word tables, then checks how
 * oxv::decode, oxv::decode_text and oxv::encode carry values from JSON to C++ and back, including
 * the wording of the errors. A table is handed out by an overload taking an oxv::Of tag, and
 * serves reading and writing alike. The order of fields in a table matters: it sets the positions
 * of the array form, the names listed in messages and the order of written keys. decode starts
 * from parsed Json, decode_text from raw text, where repeated keys can still be seen. The tests
 * share one piece of mutable state, the counter behind a computed default, which is reset before
 * it is checked.
 */
#include "common/record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Small records in the shapes the argument records, chat messages and IPC parameters take.
namespace record_test_types {

enum class Collision { kError, kSkip, kOverwrite, kRename };
// Collision without kRename. A separate type with its own words, so "rename" is refused for an
// extraction and the message lists just the three words that apply.
enum class ExtractCollision { kError, kSkip, kOverwrite };
enum class Compression { kDeflate, kStore };

// The Of<Collision> argument makes this namespace an associated one, so an unqualified call can
// find the overload by argument-dependent lookup. It must therefore stay in the namespace of the
// enumeration. The same holds for the record_fields overloads.
const oxv::EnumWords<Collision>& enum_words(oxv::Of<Collision>) {
  // A function-local static is built once, on first use, so the returned reference stays valid for
  // the rest of the process. The order of the pairs is the order in which an "unknown variant"
  // message lists the words.
  static const oxv::EnumWords<Collision> words{{Collision::kError, "error"},
                                               {Collision::kSkip, "skip"},
                                               {Collision::kOverwrite, "overwrite"},
                                               {Collision::kRename, "rename"}};
  return words;
}
const oxv::EnumWords<ExtractCollision>& enum_words(oxv::Of<ExtractCollision>) {
  static const oxv::EnumWords<ExtractCollision> words{
      {ExtractCollision::kError, "error"}, {ExtractCollision::kSkip, "skip"}, {ExtractCollision::kOverwrite, "overwrite"}};
  return words;
}
const oxv::EnumWords<Compression>& enum_words(oxv::Of<Compression>) {
  // With two words the message reads "expected `deflate` or `store`"; with three or more it
  // becomes "expected one of" and a list.
  static const oxv::EnumWords<Compression> words{{Compression::kDeflate, "deflate"}, {Compression::kStore, "store"}};
  return words;
}

// 100 * 2^30 bytes. It does not fit in 32 bits, so a limit cut down on the way through the decoder
// would show in the default checks.
constexpr std::uint64_t kHundredGiB = 107374182400;
// Counts calls of default_zip_format, so that a test can tell a default computed on demand from
// one computed for each decode.
int zip_format_calls = 0;
// Passed to the table as a function rather than as a value, so the default is produced when a key
// is absent.
std::string default_zip_format() {
  ++zip_format_calls;
  return "zip";
}

struct TrashParams {
  std::string path;
  bool dry_run = false;
  // Zero is what a TrashParams built in C++ starts with. The default of 20000 belongs to the field
  // table and applies when a value is decoded, so the two ways of making the record differ.
  std::uint64_t max_entries = 0;
  std::uint64_t max_bytes = 0;
};
const oxv::Record<TrashParams>& record_fields(oxv::Of<TrashParams>) {
  using P = TrashParams;
  // kRefuse turns a misspelt key into an error instead of a silently ignored option. usize()
  // changes the type name in messages: a bad max_entries says "expected usize", a bad max_bytes
  // says "expected u64".
  static const oxv::Record<P> record("TrashParams", {.unknown = oxv::UnknownKeys::kRefuse},
                                     oxv::required("path", &P::path),
                                     oxv::defaulted("dry_run", &P::dry_run, false),
                                     oxv::defaulted("max_entries", &P::max_entries, 20000).usize(),
                                     oxv::defaulted("max_bytes", &P::max_bytes, kHundredGiB));
  return record;
}

struct DeleteParams {
  std::string path;
  bool recursive = false;
  // The initializer does not make the key optional: the table declares it required, so input
  // without it is refused. An explicit false decodes without error, which leaves judging the value
  // to the code that uses the record.
  bool confirm_irreversible = false;
  bool dry_run = false;
  std::uint64_t max_entries = 0;
  std::uint64_t max_bytes = 0;
};
const oxv::Record<DeleteParams>& record_fields(oxv::Of<DeleteParams>) {
  using P = DeleteParams;
  // confirm_irreversible is third, after the defaulted recursive. An array that stops after two
  // elements therefore fails there: ["p",true] gives "invalid length 2".
  static const oxv::Record<P> record("DeleteParams", {.unknown = oxv::UnknownKeys::kRefuse},
                                     oxv::required("path", &P::path),
                                     oxv::defaulted("recursive", &P::recursive, false),
                                     oxv::required("confirm_irreversible", &P::confirm_irreversible),
                                     oxv::defaulted("dry_run", &P::dry_run, false),
                                     oxv::defaulted("max_entries", &P::max_entries, 20000).usize(),
                                     oxv::defaulted("max_bytes", &P::max_bytes, kHundredGiB));
  return record;
}

struct UntrashParams {
  std::string path;
  // Absent and null both read as no value. On writing, absence appears as null, since the field is
  // not told to omit anything.
  std::optional<std::string> trash_id;
  Collision collision = Collision::kError;
};
const oxv::Record<UntrashParams>& record_fields(oxv::Of<UntrashParams>) {
  using P = UntrashParams;
  // collision passes its default explicitly, while ArchiveParams leaves it out for the same member
  // type; both forms give kError when the key is absent.
  static const oxv::Record<P> record("UntrashParams", {.unknown = oxv::UnknownKeys::kRefuse},
                                     oxv::required("path", &P::path),
                                     oxv::optional("trash_id", &P::trash_id),
                                     oxv::defaulted("collision", &P::collision, Collision::kError));
  return record;
}

// The nine-field record: the declaration a later module writes for its largest argument record.
struct ArchiveParams {
  std::string source, destination, format;
  Compression compression = Compression::kDeflate;
  bool include_root = true;
  Collision collision = Collision::kError;
  bool dry_run = false;
  std::uint64_t max_entries = 0, max_bytes = 0;
};
const oxv::Record<ArchiveParams>& record_fields(oxv::Of<ArchiveParams>) {
  using P = ArchiveParams;
  // Mixes the ways to give a default: a function for format, a value for include_root and the
  // limits, and none for compression, collision and dry_run. Those three come out as kDeflate,
  // kError and false, which are the member initializers and also the zero values of their types.
  static const oxv::Record<P> record("ArchiveParams", {.unknown = oxv::UnknownKeys::kRefuse},
                                     oxv::required("source", &P::source),
                                     oxv::required("destination", &P::destination),
                                     oxv::defaulted("format", &P::format, default_zip_format),
                                     oxv::defaulted("compression", &P::compression),
                                     oxv::defaulted("include_root", &P::include_root, true),
                                     oxv::defaulted("collision", &P::collision),
                                     oxv::defaulted("dry_run", &P::dry_run),
                                     oxv::defaulted("max_entries", &P::max_entries, 20000).usize(),
                                     oxv::defaulted("max_bytes", &P::max_bytes, kHundredGiB));
  return record;
}

struct UnarchiveParams {
  std::string archive;
  ExtractCollision collision = ExtractCollision::kError;
};
const oxv::Record<UnarchiveParams>& record_fields(oxv::Of<UnarchiveParams>) {
  using P = UnarchiveParams;
  static const oxv::Record<P> record("UnarchiveParams", {.unknown = oxv::UnknownKeys::kRefuse},
                                     oxv::required("archive", &P::archive), oxv::defaulted("collision", &P::collision));
  return record;
}

// A chat message: unknown keys ignored, repeated keys refused, absent optionals left out when written.
struct FunctionCall {
  std::string name;
  // JSON kept as text, not as a nested value: an object given here is refused with "invalid type:
  // map, expected a string".
  std::string arguments;
};
struct ToolCall {
  std::string id;
  std::string type;
  FunctionCall function;
};
struct Message {
  std::string role;
  std::optional<std::string> content;
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> name;
};
const oxv::Record<FunctionCall>& record_fields(oxv::Of<FunctionCall>) {
  using F = FunctionCall;
  static const oxv::Record<F> record("FunctionCall", {}, oxv::required("name", &F::name),
                                     oxv::defaulted("arguments", &F::arguments));
  return record;
}
const oxv::Record<ToolCall>& record_fields(oxv::Of<ToolCall>) {
  using T = ToolCall;
  // function is required but stands after two defaulted fields, so an empty array gets past id and
  // type and fails at index 2.
  static const oxv::Record<T> record("ToolCall", {}, oxv::defaulted("id", &T::id),
                                     oxv::defaulted("type", &T::type, "function"),
                                     oxv::required("function", &T::function));
  return record;
}
const oxv::Record<Message>& record_fields(oxv::Of<Message>) {
  using M = Message;
  // The empty options accept unknown keys and refuse repeated ones. The omission rules differ by
  // field: an optional is left out when it holds no value, tool_calls when the list is empty. Both
  // affect writing; tool_calls set to null is still refused on reading.
  static const oxv::Record<M> record("Message", {}, oxv::required("role", &M::role),
                                     oxv::optional("content", &M::content).omit_when_absent(),
                                     oxv::defaulted("tool_calls", &M::tool_calls).omit_when_empty(),
                                     oxv::optional("tool_call_id", &M::tool_call_id).omit_when_absent(),
                                     oxv::optional("name", &M::name).omit_when_absent());
  return record;
}

// A stored record that keeps the last of repeated keys and carries a free JSON value.
struct Note {
  std::string title;
  oxv::Json meta;
  // Optional around the list, so no attachments and an empty list stay distinct.
  std::optional<std::vector<oxv::Json>> attachments;
};
const oxv::Record<Note>& record_fields(oxv::Of<Note>) {
  using N = Note;
  // kKeepLast governs repeated keys of the record itself. It matters for decode_text; a parsed
  // Json no longer holds the repetition.
  static const oxv::Record<N> record("Note", {.repeated = oxv::RepeatedFields::kKeepLast},
                                     oxv::required("title", &N::title), oxv::defaulted("meta", &N::meta),
                                     oxv::optional("attachments", &N::attachments));
  return record;
}

// Empty, One and Two exist for the wording of the unknown-key message, which changes with the
// number of fields: "there are no fields", "expected `a`", "expected `a` or `b`".
struct Empty {};
const oxv::Record<Empty>& record_fields(oxv::Of<Empty>) {
  static const oxv::Record<Empty> record("Empty", {.unknown = oxv::UnknownKeys::kRefuse});
  return record;
}
struct One {
  std::string a;
};
const oxv::Record<One>& record_fields(oxv::Of<One>) {
  static const oxv::Record<One> record("One", {.unknown = oxv::UnknownKeys::kRefuse}, oxv::defaulted("a", &One::a));
  return record;
}
struct Two {
  std::string a, b;
};
const oxv::Record<Two>& record_fields(oxv::Of<Two>) {
  static const oxv::Record<Two> record("Two", {.unknown = oxv::UnknownKeys::kRefuse}, oxv::defaulted("a", &Two::a),
                                       oxv::defaulted("b", &Two::b));
  return record;
}

}  // namespace record_test_types

namespace {

using oxv::Json;
namespace recty = record_test_types;

// Uses EXPECT, because ASSERT needs a function returning void. Text that does not parse marks the
// test as failed and goes on as a null Json.
Json record_json(std::string_view text) {
  auto v = oxv::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// The decoder's message for text, or "ok".
template <class T>
std::string record_error(std::string_view text) {
  // T appears in no parameter, so callers name it; each instance has the same plain signature and
  // can be stored in a table of cases. Parsing comes first, so repeated keys are gone before the
  // record sees them.
  auto r = oxv::decode<T>(record_json(text));
  return r ? std::string("ok") : r.error();
}

// Fixes the messages and which one wins when several apply. In {"dry_run":1,"force":true} the bad
// value is reported, ahead of the later unknown key and the missing path. A number of the right
// kind but out of range is an "invalid value", as -1 for usize, while 5.0 is an "invalid type" for
// u64 although it is whole.
TEST(Record, ArgumentRecordMessages) {
  struct Case {
    // A function pointer rather than a type, so one table can hold cases for different records.
    std::string (*decode)(std::string_view);
    const char* input;
    const char* message;
  } cases[] = {
      // shapes
      {record_error<recty::TrashParams>, "null", "invalid type: null, expected struct TrashParams"},
      {record_error<recty::TrashParams>, "\"p\"", "invalid type: string \"p\", expected struct TrashParams"},
      {record_error<recty::TrashParams>, "[]", "invalid length 0, expected struct TrashParams with 4 elements"},
      {record_error<recty::TrashParams>, R"(["p",false,1,2,3])", "invalid length 5, expected fewer elements in array"},
      {record_error<recty::DeleteParams>, R"(["p",true])", "invalid length 2, expected struct DeleteParams with 6 elements"},
      // missing, unknown, in the order the rules give
      {record_error<recty::TrashParams>, "{}", "missing field `path`"},
      {record_error<recty::ArchiveParams>, "{}", "missing field `source`"},
      {record_error<recty::ArchiveParams>, R"({"destination":"d"})", "missing field `source`"},
      {record_error<recty::DeleteParams>, R"({"path":"p"})", "missing field `confirm_irreversible`"},
      {record_error<recty::DeleteParams>, R"({"path":"p","confirm_irreversible":false})", "ok"},
      {record_error<recty::TrashParams>, R"({"path":"p","force":true})",
       "unknown field `force`, expected one of `path`, `dry_run`, `max_entries`, `max_bytes`"},
      {record_error<recty::TrashParams>, R"({"Path":"p"})",
       "unknown field `Path`, expected one of `path`, `dry_run`, `max_entries`, `max_bytes`"},
      {record_error<recty::TrashParams>, R"({"dry_run":1,"force":true})", "invalid type: integer `1`, expected a boolean"},
      {record_error<recty::Empty>, R"({"x":1})", "unknown field `x`, there are no fields"},
      {record_error<recty::One>, R"({"x":1})", "unknown field `x`, expected `a`"},
      {record_error<recty::Two>, R"({"x":1})", "unknown field `x`, expected `a` or `b`"},
      // kinds
      {record_error<recty::TrashParams>, R"({"path":5})", "invalid type: integer `5`, expected a string"},
      {record_error<recty::TrashParams>, R"({"path":null})", "invalid type: null, expected a string"},
      {record_error<recty::TrashParams>, R"({"path":"p","dry_run":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {record_error<recty::TrashParams>, R"({"path":"p","dry_run":0})", "invalid type: integer `0`, expected a boolean"},
      {record_error<recty::TrashParams>, R"({"path":"p","dry_run":null})", "invalid type: null, expected a boolean"},
      {record_error<recty::TrashParams>, R"({"path":"p","max_entries":-1})",
       "invalid value: integer `-1`, expected usize"},
      {record_error<recty::TrashParams>, R"({"path":"p","max_entries":1.5})",
       "invalid type: floating point `1.5`, expected usize"},
      {record_error<recty::TrashParams>, R"({"path":"p","max_bytes":5.0})",
       "invalid type: floating point `5.0`, expected u64"},
      {record_error<recty::TrashParams>, R"({"path":"p","max_bytes":1e3})",
       "invalid type: floating point `1000.0`, expected u64"},
      {record_error<recty::TrashParams>, R"({"path":"p","max_bytes":"3"})", "invalid type: string \"3\", expected u64"},
      {record_error<recty::TrashParams>, R"({"path":"p","max_bytes":[]})", "invalid type: sequence, expected u64"},
      {record_error<recty::TrashParams>, R"({"path":"p","max_entries":0,"max_bytes":18446744073709551615})", "ok"},
      {record_error<recty::UntrashParams>, R"({"path":"p","trash_id":5})", "invalid type: integer `5`, expected a string"},
      {record_error<recty::UntrashParams>, R"(["p",null])", "ok"},
      {record_error<recty::TrashParams>, R"(["p",null])", "invalid type: null, expected a boolean"},
      // enumerations
      {record_error<recty::UntrashParams>, R"({"path":"p","collision":"Rename"})",
       "unknown variant `Rename`, expected one of `error`, `skip`, `overwrite`, `rename`"},
      {record_error<recty::UnarchiveParams>, R"({"archive":"a","collision":"rename"})",
       "unknown variant `rename`, expected one of `error`, `skip`, `overwrite`"},
      {record_error<recty::ArchiveParams>, R"({"source":"s","destination":"d","compression":"zip"})",
       "unknown variant `zip`, expected `deflate` or `store`"},
      {record_error<recty::UntrashParams>, R"({"path":"p","collision":{}})",
       "invalid value: map, expected map with a single key"},
      {record_error<recty::UntrashParams>, R"({"path":"p","collision":{"skip":null,"error":null}})",
       "invalid value: map, expected map with a single key"},
      {record_error<recty::UntrashParams>, R"({"path":"p","collision":{"skip":true}})",
       "invalid type: boolean `true`, expected unit"},
      {record_error<recty::UntrashParams>, R"({"path":"p","collision":{"Skip":null}})",
       "unknown variant `Skip`, expected one of `error`, `skip`, `overwrite`, `rename`"},
      {record_error<recty::UntrashParams>, R"({"path":"p","collision":1})",
       "invalid type: integer `1`, expected string or map"},
      {record_error<recty::UntrashParams>, R"({"path":"p","collision":null})", "invalid type: null, expected string or map"},
      {record_error<recty::UntrashParams>, R"({"path":"p","collision":["skip"]})",
       "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.input), c.message) << c.input;
}

TEST(Record, DefaultsInObjectAndArrayForms) {
  // The array form fills fields by position; elements missing at the end take the same defaults as
  // absent keys.
  for (const char* text : {R"({"path":"p"})", R"(["p"])"}) {
    auto r = oxv::decode<recty::TrashParams>(record_json(text));
    ASSERT_TRUE(r) << text << ": " << r.error();
    EXPECT_EQ(r->path, "p");
    EXPECT_FALSE(r->dry_run);
    EXPECT_EQ(r->max_entries, 20000u);
    EXPECT_EQ(r->max_bytes, recty::kHundredGiB);
  }

  // The counter lives as long as the process, so decodes in other tests may already have raised
  // it.
  recty::zip_format_calls = 0;
  // The keys come in the reverse of the declared order, which an object allows.
  auto archive = oxv::decode<recty::ArchiveParams>(record_json(R"({"destination":"d","source":"s"})"));
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(archive->format, "zip");
  EXPECT_EQ(archive->compression, recty::Compression::kDeflate);
  EXPECT_TRUE(archive->include_root);
  EXPECT_EQ(archive->collision, recty::Collision::kError);
  EXPECT_EQ(recty::zip_format_calls, 1);
  // All nine positions are filled, in declared order. {"store":null} is the second spelling of an
  // enumeration word, a map with one key and a null payload.
  auto given = oxv::decode<recty::ArchiveParams>(
      record_json(R"(["s","d","tar",{"store":null},false,"overwrite",true,1,2])"));
  ASSERT_TRUE(given) << given.error();
  EXPECT_EQ(recty::zip_format_calls, 1);  // a present key never calls its default
  EXPECT_EQ(given->format, "tar");
  EXPECT_EQ(given->compression, recty::Compression::kStore);
  EXPECT_FALSE(given->include_root);
  EXPECT_EQ(given->collision, recty::Collision::kOverwrite);
  EXPECT_EQ(given->max_bytes, 2u);

  // An optional accepts an explicit null. A defaulted field does not: null for dry_run is an
  // error, because the default stands in for an absent key.
  auto untrash = oxv::decode<recty::UntrashParams>(record_json(R"({"path":"p","trash_id":null,"collision":{"skip":null}})"));
  ASSERT_TRUE(untrash);
  EXPECT_EQ(untrash->trash_id, std::nullopt);
  EXPECT_EQ(untrash->collision, recty::Collision::kSkip);
}

TEST(Record, MessageReadingRules) {
  // The unknown key "extra" is skipped whatever its value, here an object.
  auto m = oxv::decode<recty::Message>(record_json(R"({"role":"tool","content":null,"extra":{"x":1}})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->role, "tool");
  EXPECT_EQ(m->content, std::nullopt);
  EXPECT_TRUE(m->tool_calls.empty());

  // Two elements fill role and content; the other three fields can do without one.
  auto short_array = oxv::decode<recty::Message>(record_json(R"(["user","hello"])"));
  ASSERT_TRUE(short_array);
  EXPECT_EQ(short_array->content, "hello");

  // The number in a length message has two meanings. For an array that is too short it is the
  // index of the required field left without an element: [[]] holds an empty call, yet reports 2,
  // the position of function. For one that is too long it is the real size, 6 for the six elements
  // given to Message's five fields.
  struct Case {
    const char* input;
    const char* message;
  } cases[] = {
      {R"({"content":"x"})", "missing field `role`"},
      {"[]", "invalid length 0, expected struct Message with 5 elements"},
      {R"(["user","a",[],null,null,null])", "invalid length 6, expected fewer elements in array"},
      {R"({"role":"assistant","tool_calls":null})", "invalid type: null, expected a sequence"},
      {R"({"role":"assistant","tool_calls":[{"function":{"name":"f","arguments":{}}}]})",
       "invalid type: map, expected a string"},
      {R"({"role":"assistant","tool_calls":[{"id":"c1"}]})", "missing field `function`"},
      {R"({"role":"user","content":["part"]})", "invalid type: sequence, expected a string"},
      {R"({"role":"assistant","tool_calls":[[]]})", "invalid length 2, expected struct ToolCall with 3 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(record_error<recty::Message>(c.input), c.message) << c.input;
}

TEST(Record, RepeatedKeysFromText) {
  // An ordinary Json has already resolved a repeated key; only text shows the repetition to the record.
  EXPECT_EQ(record_error<recty::Message>(R"({"role":"a","role":"b"})"), "ok");
  // Fields are checked as they are met, so in {"role":5,"role":"b"} the wrong type of the first
  // role is reported before the second one can count as a duplicate. The repeated id shows that a
  // nested record applies its own rule.
  struct Case {
    const char* input;
    const char* message;
  } cases[] = {
      {R"({"role":"a","role":"b"})", "duplicate field `role`"},
      {R"({"role":"a","tool_calls":[{"function":{"name":"f"},"id":"1","id":"2"}]})", "duplicate field `id`"},
      {R"({"role":"a","x":1,"x":2})", "ok"},  // an ignored key may repeat
      {R"({"role":5,"role":"b"})", "invalid type: integer `5`, expected a string"},
      {R"({"role":"a",)", "EOF"},
  };
  for (const auto& c : cases) {
    auto r = oxv::decode_text<recty::Message>(c.input);
    const std::string got = r ? "ok" : r.error();
    // "EOF" is a marker in the table, not the expected text. For broken JSON just the part of the
    // parser's message that gives the position is compared.
    if (std::string_view(c.message) == "EOF") {
      EXPECT_NE(got.find("parse error at line 1"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.message) << c.input;
    }
  }

  auto note = oxv::decode_text<recty::Note>(
      R"({"title":"a","meta":{"k":1,"j":0,"k":2},"title":"b","attachments":[{"x":1,"x":3}]})");
  ASSERT_TRUE(note) << note.error();
  EXPECT_EQ(note->title, "b");
  // The repeated k takes its last value, 2, but keeps its first place, ahead of j.
  EXPECT_EQ(oxv::json::compact(note->meta), R"({"k":2,"j":0})");  // free values are collapsed
  ASSERT_TRUE(note->attachments);
  EXPECT_EQ(oxv::json::compact(note->attachments->at(0)), R"({"x":3})");
}

TEST(Record, WritesFieldsInOrderWithOmissionRules) {
  recty::Message user;
  user.role = "user";
  user.content = "hi";
  // tool_calls is empty and both trailing optionals hold nothing, so two of the five keys remain.
  EXPECT_EQ(oxv::json::compact(oxv::encode(user)), R"({"role":"user","content":"hi"})");

  recty::Message assistant;
  assistant.role = "assistant";
  // The arguments are a string that happens to contain JSON, so the writer quotes and escapes them
  // instead of nesting an object.
  assistant.tool_calls.push_back({"c1", "function", {"read", R"({"p":1})"}});
  assistant.tool_calls.push_back({"c2", "function", {"list", ""}});
  EXPECT_EQ(oxv::json::compact(oxv::encode(assistant)),
            R"({"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"p\":1}"}},)"
            R"({"id":"c2","type":"function","function":{"name":"list","arguments":""}}]})");

  recty::Message result;
  result.role = "tool";
  // Present but empty. omit_when_absent looks at whether there is a value, not at its length, so
  // "content":"" must still be written.
  result.content = "";
  result.tool_call_id = "c1";
  result.name = "read";
  EXPECT_EQ(oxv::json::compact(oxv::encode(result)), R"({"role":"tool","content":"","tool_call_id":"c1","name":"read"})");

  // Defaults filled in by reading become ordinary values: id and type were not in the input, yet
  // both are written.
  auto call = oxv::decode<recty::ToolCall>(record_json(R"({"function":{"name":"f"}})"));
  ASSERT_TRUE(call);
  EXPECT_EQ(oxv::json::compact(oxv::encode(*call)), R"({"id":"","type":"function","function":{"name":"f","arguments":""}})");

  // Fields that are not told to omit anything are always written; an absent optional as null.
  recty::UntrashParams untrash;
  untrash.path = "p";
  untrash.collision = recty::Collision::kRename;
  EXPECT_EQ(oxv::json::compact(oxv::encode(untrash)), R"({"path":"p","trash_id":null,"collision":"rename"})");
  // Reads back what was written, so the null for trash_id and the word for the enumeration must be
  // accepted by the same table.
  auto back = oxv::decode<recty::UntrashParams>(oxv::encode(untrash));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->collision, recty::Collision::kRename);
}

TEST(Record, SingleValueReaders) {
  // 2^64 - 1, the largest unsigned value: it must pass as u64 unchanged and be refused as i64
  // rather than wrap to -1.
  const Json u64_max = Json(std::numeric_limits<std::uint64_t>::max());
  // Generic, because each decode below returns a result of another type.
  const auto error_of = [](auto r) { return r ? std::string("ok") : r.error(); };
  EXPECT_EQ(error_of(oxv::decode<std::string>(Json(3))), "invalid type: integer `3`, expected a string");
  EXPECT_EQ(error_of(oxv::decode<std::string>(Json("a\"b\n"))), "ok");
  // The offending string is shown escaped, so a quote or line feed in the input cannot break up
  // the message.
  EXPECT_EQ(error_of(oxv::decode<bool>(Json("a\"b\n"))), "invalid type: string \"a\\\"b\\n\", expected a boolean");
  EXPECT_EQ(oxv::decode<std::optional<std::string>>(Json()).value(), std::nullopt);
  EXPECT_EQ(error_of(oxv::decode<std::optional<bool>>(Json(1))), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(oxv::decode<std::uint64_t>(u64_max).value(), std::numeric_limits<std::uint64_t>::max());
  // 2^32, one more than u32 holds; a plain conversion would turn it into 0. The line after it
  // takes the largest value that fits.
  EXPECT_EQ(error_of(oxv::decode<std::uint32_t>(Json(4294967296ULL))),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(oxv::decode<std::uint32_t>(Json(4294967295ULL)).value(), 4294967295u);
  EXPECT_EQ(error_of(oxv::decode<std::uint32_t>(Json(-1))), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(error_of(oxv::decode<std::uint8_t>(Json(256))), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(error_of(oxv::decode<std::int64_t>(u64_max)), "invalid value: integer `18446744073709551615`, expected i64");
  EXPECT_EQ(oxv::decode<std::int64_t>(Json(-5)).value(), -5);
  // An integer is accepted where a double is wanted. The reverse is refused, even for a whole
  // number.
  EXPECT_EQ(oxv::decode<double>(Json(5)).value(), 5.0);
  EXPECT_EQ(error_of(oxv::decode<double>(Json("5"))), "invalid type: string \"5\", expected f64");
  // 1e20 is also beyond the range of u64, but it is reported as the wrong kind, since its being
  // floating point is decisive.
  EXPECT_EQ(error_of(oxv::decode<std::uint64_t>(Json(1e20))),
            "invalid type: floating point `100000000000000000000.0`, expected u64");
  EXPECT_EQ(error_of(oxv::decode<std::uint64_t>(Json(-0.25))), "invalid type: floating point `-0.25`, expected u64");
  EXPECT_EQ(error_of(oxv::decode<std::uint64_t>(Json::object())), "invalid type: map, expected u64");
  EXPECT_EQ(error_of(oxv::decode<std::vector<std::string>>(record_json(R"(["a",1])"))),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(error_of(oxv::decode<std::vector<std::string>>(Json("a"))), "invalid type: string \"a\", expected a sequence");
  using TextMap = std::map<std::string, std::string>;
  EXPECT_EQ(oxv::decode<TextMap>(record_json(R"({"b":"2","a":"1"})")).value(), (TextMap{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(error_of(oxv::decode<TextMap>(record_json(R"({"a":1})"))), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(error_of(oxv::decode<TextMap>(Json::array())), "invalid type: sequence, expected a map");
  // A plain map keeps the last of repeated keys, unlike a record with default options, which
  // refuses them.
  EXPECT_EQ(oxv::decode_text<TextMap>(R"({"a":"1","a":"2"})").value(), (TextMap{{"a", "2"}}));
  EXPECT_EQ(oxv::decode<Json>(Json()).value(), Json());
  // Null means absent here, so an optional Json read this way cannot tell a null from no value,
  // whereas the plain Json above keeps the null as its value.
  EXPECT_EQ(oxv::decode<std::optional<Json>>(Json()).value(), std::nullopt);
  EXPECT_EQ(oxv::decode<std::optional<std::vector<Json>>>(Json()).value(), std::nullopt);
  EXPECT_EQ(oxv::decode<std::optional<std::vector<Json>>>(record_json("[1,{}]")).value()->size(), 2u);
  EXPECT_EQ(error_of(oxv::decode<std::optional<std::vector<Json>>>(Json::object())),
            "invalid type: map, expected a sequence");
  // Enumeration words work outside a record too, in both directions.
  EXPECT_EQ(oxv::decode<recty::Collision>(Json("skip")).value(), recty::Collision::kSkip);
  EXPECT_EQ(oxv::encode(recty::Compression::kStore), Json("store"));
}

}  // namespace
