// The shell command policy on a table of command lines: dangerous fragments, quote-aware word splitting
// with its metacharacters, the program lists, git and find, and read-only programs used to write.
#include "agent/command_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using agent::command_policy::classify;
using agent::command_policy::CommandVerdict;

constexpr CommandVerdict R = CommandVerdict::ReadOnly;
constexpr CommandVerdict C = CommandVerdict::Confirm;
constexpr CommandVerdict X = CommandVerdict::Refused;

TEST(CommandPolicy, ClassifiesCommandLines) {
  struct Case {
    std::string command;
    CommandVerdict verdict;
  } cases[] = {
      // Empty, trimming, program names.
      {"", C},
      {" \t \u3000", C},
      {"  ls  ", R},
      {"ls -la", R},
      {"/bin/ls -la", R},
      {"LS", C},
      {"bin/ -x", C},
      {"python3 x.py", C},
      {"rm -r build", C},
      // Dangerous fragments win over everything, quotes and white-space runs included.
      {"echo hi > /dev/null", X},
      {"echo hi > out.txt", C},
      {"ls | shuf", X},
      {"rm -rf /tmp/x", X},
      {"rm   -rf \t /tmp/x", X},
      {"rm\u00a0-rf\u2003/tmp/x", X},
      {"cat ~/.ssh/authorized_keys", X},
      {"echo '/etc/shadow'", X},
      {"cat ~/notes.txt", C},
      // Refused programs, after the metacharacter test.
      {"sudo ls", X},
      {"/usr/bin/sudo ls", X},
      {"sudo ls *", C},
      {"shutdown -h now", X},
      {"'sudo' ls", X},
      // Quotes: metacharacters inside them, words joined across them, empty words, open quotes.
      {"echo 'a;b'", R},
      {"echo \"a;b\"", R},
      {"echo \"$HOME\"", C},
      {"echo \"a\\b\"", C},
      {"echo \"`id`\"", C},
      {"echo '$HOME'", R},
      {"echo \"it's\"", R},
      {"echo 'say \"hi\"'", R},
      {"echo 'abc", C},
      {"echo \"abc", C},
      {"ls ''", R},
      {"''", C},
      {"ec'ho' hi", R},
      {"\"/bin/ls\" -l", R},
      {"ls\u3000-la", R},
      {"cat a\\b", C},
      {"echo hi # note", C},
      {"ls\nrm -r build", C},
      {"grep -rn 'fn main' src", R},
      // git.
      {"git status --short", R},
      {"git log -p", R},
      {"git rev-parse HEAD", R},
      {"git branch", R},
      {"git", C},
      {"git push", C},
      {"git -C repo status", C},
      // find.
      {"find . -name '*.txt'", R},
      {"find . -name *.txt", C},
      {"find . -delete", C},
      {"find . -name x -fprint out", C},
      {"find . -type f -execdir wc {} +", C},
  };
  for (const Case& c : cases) EXPECT_EQ(classify(c.command), c.verdict) << c.command;
}

// Commands of the read-only lists that write files, change the clock or run other programs are
// confirmed like any other command that changes something.
TEST(CommandPolicy, ConfirmsReadOnlyProgramsThatWrite) {
  struct Case {
    std::string command;
    CommandVerdict verdict;
  } cases[] = {
      {"git branch -a", R},
      {"git branch -vv --no-color", R},
      {"git branch --show-current", R},
      {"git branch feature", C},
      {"git branch -D main", C},
      {"git branch -m old new", C},
      {"git diff --stat", R},
      {"git log --oneline -n 5", R},
      {"git diff --output=patch.txt", C},
      {"git log --output=log.txt", C},
      {"git show --output out.txt HEAD", C},
      {"sort -n in.txt", R},
      {"sort -k 2 -t , in.txt", R},
      {"sort -t o in.txt", R},
      {"sort -to in.txt", R},
      {"sort -o out.txt in.txt", C},
      {"sort -ro out.txt in.txt", C},
      {"sort in.txt -oout.txt", C},
      {"sort --output=out.txt in.txt", C},
      {"sort --out out.txt in.txt", C},
      {"sort --compress-program=gzip in.txt", C},
      {"uniq in.txt", R},
      {"uniq -c -f 2 in.txt", R},
      {"uniq --skip-fields 2 in.txt", R},
      {"uniq in.txt out.txt", C},
      {"uniq -c - out.txt", C},
      {"tree -L 2 -d", R},
      {"tree -o listing.txt", C},
      {"tree -dao listing.txt", C},
      {"tree -R -H . ", C},
      {"date", R},
      {"date +%Y-%m-%d", R},
      {"date -u -d tomorrow +%s", R},
      {"date -Iseconds", R},
      {"date -s 2020-01-01", C},
      {"date -us 2020-01-01", C},
      {"date --set=2020-01-01", C},
      {"date 010112002024", C},
      {"find . -fprintf out.txt %p", C},
      {"find . -fprint0 out.txt", C},
      {"find . -fls out.txt", C},
      {"file notes.txt", R},
      {"file -C -m magic", C},
      {"rg -n todo src", R},
      {"rg --pre cat todo", C},
      {"rg --pre=cat todo", C},
  };
  for (const Case& c : cases) EXPECT_EQ(classify(c.command), c.verdict) << c.command;
}

TEST(CommandPolicy, SwitchStartsOff) {
  EXPECT_FALSE(agent::command_policy::enabled());
  agent::command_policy::set_enabled(true);
  EXPECT_TRUE(agent::command_policy::enabled());
  agent::command_policy::set_enabled(false);
  EXPECT_FALSE(agent::command_policy::enabled());
}

}  // namespace
