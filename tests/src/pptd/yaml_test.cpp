#include "pptd/yaml.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator interface (its header comes with clang only).
extern "C" {
size_t __sanitizer_get_allocated_size(const volatile void* ptr);
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
}
#endif

#include <atomic>
#include <fstream>
#include <functional>

#include "common/json.h"

namespace {

using pptd::YamlValue;
using Kind = YamlValue::Kind;

struct YamlRefusal {
  std::string code;
  uint64_t line;
  std::string message;
};

std::optional<pptd::yaml::Loaded> yaml_load(std::string_view text, pptd::IssueList& issues) {
  return pptd::yaml::load_safe(text, "p.page", issues);
}

YamlRefusal yaml_refusal_of(std::string_view text) {
  pptd::IssueList issues;
  auto loaded = yaml_load(text, issues);
  EXPECT_FALSE(loaded.has_value()) << text.substr(0, 80);
  EXPECT_EQ(issues.size(), 1u) << text.substr(0, 80);
  if (issues.empty()) return {};
  EXPECT_EQ(issues[0].path, "p.page");
  return {issues[0].code, issues[0].line, issues[0].message};
}

std::string yaml_nested_sequences(size_t depth) {
  std::string text = "a: ";
  for (size_t i = 0; i < depth; ++i) text += '[';
  for (size_t i = 0; i < depth; ++i) text += ']';
  return text + "\n";
}

std::string yaml_alias_bomb(int levels, int fan_out) {
  std::string text = "l0: &l0 [x]\n";
  for (int level = 1; level <= levels; ++level) {
    text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    for (int i = 0; i < fan_out; ++i) text += std::string(i ? ", " : "") + "*l" + std::to_string(level - 1);
    text += "]\n";
  }
  return text;
}

TEST(SafeYaml, CoreSchemaTyping) {
  struct Case {
    std::string text;
    Kind kind;
    std::string shown;  // the string, the real's text, or the integer in decimal
  } cases[] = {
      {"yes", Kind::string, "yes"},       {"on", Kind::string, "on"},           {"0o17", Kind::integer, "15"},
      {"0x1F", Kind::integer, "31"},      {"-12", Kind::integer, "-12"},        {"1e-05", Kind::real, "1e-05"},
      {".inf", Kind::real, ".inf"},       {"-.inf", Kind::real, "-.inf"},       {".5", Kind::real, ".5"},
      {"'12'", Kind::string, "12"},       {"!!str 12", Kind::string, "12"},     {"\"true\"", Kind::string, "true"},
      {"~", Kind::null, ""},              {"", Kind::null, ""},                 {"True", Kind::boolean, "1"},
      {"FALSE", Kind::boolean, "0"},      {"012", Kind::integer, "12"},         {"1_000", Kind::string, "1_000"},
      {"18446744073709551616", Kind::real, "18446744073709551616"},
  };
  for (const auto& c : cases) {
    pptd::IssueList issues;
    auto loaded = yaml_load("v: " + c.text + "\n", issues);
    ASSERT_TRUE(loaded) << c.text << " " << (issues.empty() ? "" : issues[0].message);
    const YamlValue* v = loaded->root.get("v");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->kind, c.kind) << c.text;
    std::string shown = v->text;
    if (c.kind == Kind::integer) shown = std::to_string(v->integer);
    if (c.kind == Kind::boolean) shown = v->flag ? "1" : "0";
    EXPECT_EQ(shown, c.shown) << c.text;
  }
}

TEST(SafeYaml, EveryNumberOurJsonWriterEmitsReadsBackAsANumber) {
  for (const oxv::Json& number : {oxv::Json(1e-05), oxv::Json(1.5), oxv::Json(-0.0), oxv::Json(1e300),
                                  oxv::Json(2.2250738585072014e-308), oxv::Json(18446744073709551615ull),
                                  oxv::Json(-9223372036854775807ll - 1), oxv::Json(0.1), oxv::Json(123456789.0)}) {
    const std::string text = oxv::json::compact(number);
    pptd::IssueList issues;
    auto loaded = yaml_load("v: " + text + "\n", issues);
    ASSERT_TRUE(loaded) << text;
    auto read = loaded->root.get("v")->number();
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(*read, number.get<double>()) << text;
  }
}

TEST(SafeYaml, TreeKeepsKeyOrderCopiesAliasesAndIndexesLines) {
  pptd::IssueList issues;
  auto loaded = yaml_load("z: 1\na: &anchor\n  k: [1, 2]\nb: *anchor\nm: {}\n", issues);
  ASSERT_TRUE(loaded) << issues[0].message;
  ASSERT_EQ(loaded->root.entries.size(), 4u);
  EXPECT_EQ(loaded->root.entries[0].first, "z");
  EXPECT_EQ(loaded->root.entries[1].first, "a");
  const YamlValue* b = loaded->root.get("b");
  ASSERT_TRUE(b && b->is_mapping());
  EXPECT_EQ(b->get("k")->items.size(), 2u);
  EXPECT_EQ(loaded->lines.at(""), 1u);
  EXPECT_EQ(loaded->lines.at("/a"), 2u);
  EXPECT_EQ(loaded->lines.at("/a/k/1"), 3u);
  EXPECT_EQ(loaded->lines.at("/b"), 4u);
  EXPECT_FALSE(loaded->lines.contains("/b/k"));
  EXPECT_TRUE(issues.empty());
  EXPECT_EQ(pptd::line_of(loaded->lines, "/a/k/7/x"), 3u);
  EXPECT_EQ(pptd::line_of(loaded->lines, "/nothing"), 1u);
  EXPECT_EQ(pptd::line_of({}, "/nothing"), 1u);
}

TEST(SafeYaml, RefusesEachHostileFormWithOneIssue) {
  const std::string five_thousand(5000, 'k');
  struct Case {
    std::string name;
    std::string text;
    YamlRefusal want;
  } cases[] = {
      {"empty", "", {"yaml_parse_error", 1, "PPTD/page 必须包含一个 YAML 对象"}},
      {"comments", "# only\n", {"yaml_parse_error", 1, "PPTD/page 必须包含一个 YAML 对象"}},
      {"two documents", "a: 1\n---\nb: 2\n", {"yaml_parse_error", 2, "一个 PPTD/page 文件只能包含一个 YAML 文档"}},
      {"sequence root", "- 1\n", {"invalid_yaml_root", 1, "PPTD/page 的根节点必须是对象"}},
      {"scalar root", "just text\n", {"invalid_yaml_root", 1, "PPTD/page 的根节点必须是对象"}},
      {"number key", "a: 1\n12: x\n", {"yaml_parse_error", 2, "PPTD 对象的字段名必须是字符串"}},
      {"bool key", "true: x\n", {"yaml_parse_error", 1, "PPTD 对象的字段名必须是字符串"}},
      {"null key", "~: x\n", {"yaml_parse_error", 1, "PPTD 对象的字段名必须是字符串"}},
      {"sequence key", "? [a]\n: x\n", {"yaml_parse_error", 1, "PPTD 对象的字段名必须是字符串"}},
      {"merge plain", "a: &x {k: 1}\nb:\n  <<: *x\n", {"yaml_parse_error", 3, "PPTD 不支持 YAML merge key；请显式展开字段"}},
      {"merge quoted", "b:\n  \"<<\": 1\n", {"yaml_parse_error", 2, "PPTD 不支持 YAML merge key；请显式展开字段"}},
      {"alias key", "a: &k x\nb:\n  *k : 1\n", {"yaml_parse_error", 3, "PPTD 字段名不能使用 YAML 别名"}},
      {"self alias", "a: &s [1, *s]\n", {"yaml_parse_error", 1, "YAML 别名循环引用或引用未完成的节点"}},
      {"unknown alias", "a: *nope\n", {"yaml_parse_error", 1, "YAML 别名循环引用或引用未完成的节点"}},
      {"int tag", "a: !!int 3\n", {"yaml_parse_error", 1, "PPTD 只支持隐式标量类型及 !!str 标签"}},
      {"local tag", "a: !mine 3\n", {"yaml_parse_error", 1, "PPTD 只支持隐式标量类型及 !!str 标签"}},
      {"collection tag", "a: !!seq [1]\n", {"yaml_parse_error", 1, "PPTD 不支持显式集合类型标签"}},
      {"repeated key", "a: 1\nb: 2\na: 3\n", {"yaml_parse_error", 3, "found duplicate key \"a\" in mapping"}},
      {"65 open collections", yaml_nested_sequences(64), {"yaml_parse_error", 1, "YAML 嵌套深度超过 64 层安全限制"}},
      {"million brackets", "a: " + std::string(1000000, '['), {"yaml_parse_error", 1, "YAML 嵌套深度超过 64 层安全限制"}},
      {"alias bomb", yaml_alias_bomb(9, 10), {"yaml_parse_error", 6, "YAML 节点或别名展开量超过安全限制"}},
      {"explicit long key", "? " + five_thousand + "\n: v\n", {"yaml_parse_error", 2, "YAML 字段路径超过 4096 字节安全限制"}},
      {"control character", "a: 1\nb: \x01\n", {"yaml_parse_error", 2, "control characters are not allowed"}},
  };
  for (const auto& c : cases) {
    const YamlRefusal got = yaml_refusal_of(c.text);
    EXPECT_EQ(got.code, c.want.code) << c.name;
    EXPECT_EQ(got.line, c.want.line) << c.name;
    EXPECT_EQ(got.message, c.want.message) << c.name;
  }
}

TEST(SafeYaml, LimitsAdmitWhatTheyPromise) {
  pptd::IssueList issues;
  EXPECT_TRUE(yaml_load(yaml_nested_sequences(63), issues)) << (issues.empty() ? "" : issues[0].message);
  EXPECT_TRUE(yaml_load("a: !!str 12\nb: &x [1]\nc: *x\n\"1\": quoted\n", issues));
  std::string many = "a: [";
  for (int i = 0; i < 99990; ++i) many += "1,";
  many += "1]\n";
  EXPECT_TRUE(yaml_load(many, issues)) << (issues.empty() ? "" : issues[0].message);
  std::string too_many = "a: [";
  for (int i = 0; i < 100001; ++i) too_many += "1,";
  too_many += "1]\n";
  EXPECT_FALSE(yaml_load(too_many, issues));
  ASSERT_FALSE(issues.empty());
  EXPECT_EQ(issues.back().message, "YAML 节点或别名展开量超过安全限制");
  EXPECT_EQ(pptd::yaml::parser_name().rfind("libyaml 0.", 0), 0u) << pptd::yaml::parser_name();
}

#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer the address space is the sanitizer's (its shadow alone spans terabytes), so
// the bound is checked on the heap: the most bytes `body` holds at once must stay within `extra_bytes`.
std::atomic<bool> yaml_heap_counting{false};
std::atomic<int64_t> yaml_heap_held{0};
std::atomic<int64_t> yaml_heap_peak{0};

void yaml_on_malloc(const volatile void*, size_t size) {
  if (!yaml_heap_counting.load(std::memory_order_relaxed)) return;
  const int64_t now = yaml_heap_held.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  int64_t peak = yaml_heap_peak.load();
  while (now > peak && !yaml_heap_peak.compare_exchange_weak(peak, now)) {
  }
}

void yaml_on_free(const volatile void* ptr) {
  if (!yaml_heap_counting.load(std::memory_order_relaxed) || ptr == nullptr) return;
  yaml_heap_held.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(ptr)));
}

bool yaml_within_memory(uint64_t extra_bytes, const std::function<bool()>& body) {
  // libyaml is opened on its first call; opened here, the loader's own allocations stay out of the count.
  (void)pptd::yaml::parser_name();
  static const int installed = __sanitizer_install_malloc_and_free_hooks(yaml_on_malloc, yaml_on_free);
  EXPECT_NE(installed, 0);
  yaml_heap_held = 0;
  yaml_heap_peak = 0;
  yaml_heap_counting = true;
  const bool ok = body();
  yaml_heap_counting = false;
  EXPECT_LE(yaml_heap_peak.load(), static_cast<int64_t>(extra_bytes));
  return ok && yaml_heap_peak.load() <= static_cast<int64_t>(extra_bytes);
}
#else
// Runs `body` in a child whose address space is capped, so an expansion past the budget kills it
// instead of passing unnoticed. The child exits 0 when `body` returns true.
bool yaml_within_memory(uint64_t extra_bytes, const std::function<bool()>& body) {
  // libyaml is opened on its first call; opened here, its mapping is already in the measured size.
  (void)pptd::yaml::parser_name();
  uint64_t vm_kib = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoull(line.substr(7));
  }
  const pid_t child = fork();
  if (child == 0) {
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = vm_kib * 1024 + extra_bytes;
    setrlimit(RLIMIT_AS, &limit);
    _exit(body() ? 0 : 1);
  }
  int status_code = 0;
  waitpid(child, &status_code, 0);
  return WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0;
}
#endif

TEST(SafeYaml, HostileInputsStayInBoundedMemory) {
  const std::string bomb = yaml_alias_bomb(9, 10);
  EXPECT_TRUE(yaml_within_memory(64ull << 20, [&] {
    pptd::IssueList issues;
    return !pptd::yaml::load_safe(bomb, "p.page", issues) && issues.size() == 1;
  }));
  const std::string big = "a: \"" + std::string(20 << 20, 'x') + "\"\n";
  EXPECT_TRUE(yaml_within_memory(160ull << 20, [&] {
    pptd::IssueList issues;
    auto loaded = pptd::yaml::load_safe(big, "p.page", issues);
    return loaded && loaded->root.get("a")->text.size() == (20u << 20);
  }));
#if defined(__SANITIZE_ADDRESS__)
  // The count saw the loaded text itself.
  EXPECT_GE(yaml_heap_peak.load(), int64_t{20} << 20);
#endif
}

}  // namespace
