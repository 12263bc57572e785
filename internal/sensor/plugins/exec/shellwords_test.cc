#include "sensor/plugins/exec/shellwords.h"

#include <gtest/gtest.h>

namespace bc::plugins::exec {
namespace {

TEST(SplitWords, Table) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"check.sh \"two words\"", {"check.sh", "two words"}},
      {"probe # note", {"probe"}},
      {"probe\t-a\r\n-b", {"probe", "-a", "-b"}},
      {"  lead and trail  ", {"lead", "and", "trail"}},
      {"a#b #c d\ne", {"a#b", "e"}},
      {"# only a comment", {}},
      {"", {}},
      {"'single $HOME \\n' x", {"single $HOME \\n", "x"}},
      {R"("dq \"esc\" \\ \$x")", {R"(dq "esc" \ $x)"}},
      {R"(a\ b c\#d \#e)", {"a b", "c#d", "#e"}},
      {R"(x "" '' y)", {"x", "", "", "y"}},
      {R"(pre"mid"'post' z)", {"premidpost", "z"}},
      {"$HOME *.txt | grep > out; rm", {"$HOME", "*.txt", "|", "grep", ">", "out;", "rm"}},
      {"C:\\\\dir", {"C:\\dir"}},
  };
  for (const auto& c : cases) {
    auto w = SplitWords(c.line);
    ASSERT_TRUE(w) << c.line << ": " << w.error().Message();
    EXPECT_EQ(*w, c.words) << c.line;
  }
}

TEST(SplitWords, Errors) {
  struct Case {
    const char* line;
    const char* err;
  } cases[] = {
      {"a 'b", "unclosed single quote"},
      {"a \"b", "unclosed double quote"},
      {"a \"b\\", "unclosed double quote"},
      {"a b\\", "trailing backslash"},
  };
  for (const auto& c : cases) {
    auto w = SplitWords(c.line);
    ASSERT_FALSE(w) << c.line;
    EXPECT_EQ(w.error().Message(), c.err);
  }
}

}  // namespace
}  // namespace bc::plugins::exec
