#include "agent/command_policy.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"

namespace agent::command_policy {

namespace {

using Words = std::vector<std::string>;

std::atomic<bool> g_policy_enabled{false};

// Looked for anywhere in the whitespace-normalised text, quotes included.
constexpr std::array<std::string_view, 14> kPolicyDangerousFragments = {
    ":(){", "/dev/sd", "/dev/nvme", "of=/dev/", "> /dev/", "rm -rf /", "rm -rf ~",
    "rm -fr /", "| sh", "| bash", "|sh", "|bash", "authorized_keys", "/etc/shadow"};

constexpr std::array<std::string_view, 18> kPolicyRefusedPrograms = {
    "sudo", "su", "doas", "mkfs", "fdisk", "parted", "shutdown", "reboot", "halt",
    "poweroff", "init", "systemctl", "passwd", "useradd", "userdel", "chown", "iptables", "nft"};

constexpr std::array<std::string_view, 21> kPolicyReadOnlyPrograms = {
    "ls", "pwd", "cat", "head", "tail", "wc", "echo", "grep", "rg", "file", "stat",
    "du", "df", "date", "whoami", "uname", "which", "sort", "uniq", "diff", "tree"};

constexpr std::array<std::string_view, 6> kPolicyReadOnlyGit = {"status", "log", "diff", "show", "branch", "rev-parse"};

// The options that make find run, delete or write something.
constexpr std::array<std::string_view, 9> kPolicyActingFindOptions = {
    "-exec", "-execdir", "-delete", "-ok", "-okdir", "-fprint", "-fprintf", "-fprint0", "-fls"};

// `git branch` only lists with these; any other word creates, renames, deletes or moves a branch.
constexpr std::array<std::string_view, 14> kPolicyGitBranchListing = {
    "-a", "--all", "-r", "--remotes", "-v", "-vv", "--verbose", "-l", "--list", "--show-current",
    "--color", "--no-color", "--column", "--no-column"};

template <std::size_t N>
bool policy_listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool policy_is_meta(char32_t c) {
  switch (c) {
    case U'\n': case U'!': case U'#': case U'$': case U'&': case U'(': case U')':
    case U'*': case U';': case U'<': case U'>': case U'?': case U'[': case U'\\':
    case U']': case U'`': case U'{': case U'|': case U'}': case U'~':
      return true;
    default:
      return false;
  }
}

// Runs of white space become one space.
std::string policy_normalise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, len] = oxv::text::char_at(text, i);
    if (oxv::text::is_white_space(c)) {
      gap = true;
    } else {
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

// The words of the command with quotes taken away; none when the text holds a shell metacharacter
// outside quotes (in double quotes: $, \ or `) or leaves a quote open: such a command is confirmed.
std::optional<Words> policy_words(std::string_view text) {
  enum class Quote { kNone, kSingle, kDouble };
  Quote quote = Quote::kNone;
  Words words;
  std::string word;
  bool started = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, len] = oxv::text::char_at(text, i);
    const std::string_view bytes = text.substr(i, len);
    i += len;
    switch (quote) {
      case Quote::kNone:
        if (c == U'\'' || c == U'"') {
          quote = c == U'\'' ? Quote::kSingle : Quote::kDouble;
          started = true;
        } else if (c != U'\n' && oxv::text::is_white_space(c)) {
          if (started) words.push_back(std::move(word));
          word.clear();
          started = false;
        } else if (policy_is_meta(c)) {
          return std::nullopt;
        } else {
          word.append(bytes);
          started = true;
        }
        break;
      case Quote::kSingle:
        if (c == U'\'') {
          quote = Quote::kNone;
        } else {
          word.append(bytes);
        }
        break;
      case Quote::kDouble:
        if (c == U'"') {
          quote = Quote::kNone;
        } else if (c == U'$' || c == U'\\' || c == U'`') {
          return std::nullopt;
        } else {
          word.append(bytes);
        }
        break;
    }
  }
  if (quote != Quote::kNone) return std::nullopt;
  if (started) words.push_back(std::move(word));
  return words;
}

// ---- Read-only programs that can write after all ----
// Each program is read the way its own option parser reads it (GNU getopt for the coreutils), so an
// option hidden in a cluster ("-ro out") or abbreviated ("--out=x") is still seen.

struct PolicyGetopt {
  std::string_view short_with_arg;      // the argument is the rest of the word, else the next word
  std::string_view short_attached_arg;  // an optional argument: the rest of the word only
  std::initializer_list<std::string_view> long_with_arg;  // may take the next word as argument
};

struct PolicyArgs {
  std::string shorts;
  std::vector<std::string_view> longs;  // names as given, possibly abbreviated
  std::vector<std::string_view> operands;
};

PolicyArgs policy_scan(const Words& words, const PolicyGetopt& spec) {
  PolicyArgs out;
  bool options_done = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (options_done || w.size() < 2 || w[0] != '-') {
      out.operands.push_back(w);
    } else if (w == "--") {
      options_done = true;
    } else if (w.starts_with("--")) {
      const std::size_t eq = w.find('=');
      const std::string_view name = w.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2);
      out.longs.push_back(name);
      const auto& takes = spec.long_with_arg;
      if (eq == std::string_view::npos && std::find(takes.begin(), takes.end(), name) != takes.end()) ++i;
    } else {
      for (std::size_t j = 1; j < w.size(); ++j) {
        const char c = w[j];
        out.shorts.push_back(c);
        if (spec.short_attached_arg.find(c) != std::string_view::npos) break;
        if (spec.short_with_arg.find(c) != std::string_view::npos) {
          if (j + 1 == w.size()) ++i;
          break;
        }
      }
    }
  }
  return out;
}

// Whether a long option as given could name `full` (getopt takes any unambiguous prefix).
bool policy_long_names(const PolicyArgs& args, std::string_view full) {
  return std::any_of(args.longs.begin(), args.longs.end(),
                     [&](std::string_view given) { return !given.empty() && full.starts_with(given); });
}

bool policy_read_only_program_writes(std::string_view program, const Words& words) {
  if (program == "sort") {
    // -o writes the output file; --compress-program runs a program of the caller's choosing.
    const PolicyArgs args = policy_scan(
        words, {"kotST", "", {"batch-size", "buffer-size", "compress-program", "field-separator", "files0-from",
                              "key", "output", "parallel", "random-source", "sort", "temporary-directory"}});
    return args.shorts.find('o') != std::string::npos || policy_long_names(args, "output") ||
           policy_long_names(args, "compress-program");
  }
  if (program == "uniq") {
    // A second operand is the output file.
    const PolicyArgs args = policy_scan(words, {"fsw", "", {"check-chars", "skip-chars", "skip-fields"}});
    return args.operands.size() >= 2;
  }
  if (program == "date") {
    // -s and an operand other than a +FORMAT set the system clock.
    const PolicyArgs args =
        policy_scan(words, {"dfrs", "I", {"date", "file", "reference", "rfc-3339", "set"}});
    return args.shorts.find('s') != std::string::npos || policy_long_names(args, "set") ||
           std::any_of(args.operands.begin(), args.operands.end(),
                       [](std::string_view operand) { return !operand.starts_with('+'); });
  }
  if (program == "file") {
    // -C compiles a magic file into the current folder.
    const PolicyArgs args = policy_scan(
        words, {"efFmP", "", {"exclude", "exclude-quiet", "files-from", "magic-file", "parameter", "separator"}});
    return args.shorts.find('C') != std::string::npos || policy_long_names(args, "compile");
  }
  if (program == "tree") {
    // tree reads every letter of a cluster as an option: -o writes the listing to a file, -R writes an
    // HTML listing into every folder.
    return std::any_of(words.begin() + 1, words.end(), [](std::string_view w) {
      return w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find_first_of("oR") != std::string_view::npos;
    });
  }
  if (program == "rg") {
    // --pre runs a program on every file searched.
    return std::any_of(words.begin() + 1, words.end(),
                       [](std::string_view w) { return w == "--pre" || w.starts_with("--pre="); });
  }
  return false;
}

bool policy_git_writes(const Words& words) {
  const std::string_view sub = words[1];
  if (sub == "branch") {
    return std::any_of(words.begin() + 2, words.end(),
                       [](std::string_view w) { return !policy_listed(kPolicyGitBranchListing, w); });
  }
  if (sub == "diff" || sub == "log" || sub == "show") {
    // --output=<file> writes the patch or log to a file instead of the terminal.
    return std::any_of(words.begin() + 2, words.end(), [](std::string_view w) {
      if (!w.starts_with("--")) return false;
      const std::string_view name = w.substr(2, w.find('=') == std::string_view::npos ? std::string_view::npos
                                                                                       : w.find('=') - 2);
      return !name.empty() && std::string_view("output").starts_with(name);
    });
  }
  return false;
}

}  // namespace

bool enabled() { return g_policy_enabled.load(std::memory_order_seq_cst); }

void set_enabled(bool on) { g_policy_enabled.store(on, std::memory_order_seq_cst); }

CommandVerdict classify(std::string_view command) {
  const std::string_view text = oxv::text::trim(command);
  if (text.empty()) return CommandVerdict::Confirm;

  const std::string normalised = policy_normalise(text);
  for (std::string_view fragment : kPolicyDangerousFragments) {
    if (normalised.find(fragment) != std::string::npos) return CommandVerdict::Refused;
  }

  const std::optional<Words> words = policy_words(text);
  if (!words || words->empty()) return CommandVerdict::Confirm;

  const std::string_view first = words->front();
  const std::size_t slash = first.rfind('/');
  const std::string_view program = slash == std::string_view::npos ? first : first.substr(slash + 1);

  if (policy_listed(kPolicyRefusedPrograms, program)) return CommandVerdict::Refused;
  if (policy_listed(kPolicyReadOnlyPrograms, program)) {
    return policy_read_only_program_writes(program, *words) ? CommandVerdict::Confirm : CommandVerdict::ReadOnly;
  }
  if (program == "git" && words->size() >= 2 && policy_listed(kPolicyReadOnlyGit, (*words)[1])) {
    return policy_git_writes(*words) ? CommandVerdict::Confirm : CommandVerdict::ReadOnly;
  }
  if (program == "find") {
    const bool acts = std::any_of(words->begin(), words->end(),
                                  [](const std::string& w) { return policy_listed(kPolicyActingFindOptions, w); });
    return acts ? CommandVerdict::Confirm : CommandVerdict::ReadOnly;
  }
  return CommandVerdict::Confirm;
}

}  // namespace agent::command_policy
