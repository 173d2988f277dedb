// Log text from the service on its way to standard output: escape sequences
// in a title or a message never reach a terminal raw, and a file or a pipe
// still gets every byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cli/cli_gui.h"
#include "core/files.h"
#include "core/terminal.h"

namespace quillaby {
namespace {

struct Case {
  const char* what;
  std::string text, shown;
};

TEST(TerminalTest, ControlCharactersAreShownAsHexAndTextIsKept) {
  const Case cases[] = {
      {"clipboard write", "a\x1b]52;c;ZXZpbA==\x07z", "a\\x1B]52;c;ZXZpbA==\\x07z"},
      {"screen clear", "\x1b[2J\x1b[H", "\\x1B[2J\\x1B[H"},
      {"title change", "\x1b]0;owned\x1b\\", "\\x1B]0;owned\\x1B\\"},
      {"line tricks", "ok\rfake\nline\b", "ok\\x0Dfake\\x0Aline\\x08"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7F"},
      {"C1 CSI in UTF-8",
       "x\xc2\x9b"
       "2J",
       "x\\xC2\\x9B2J"},
      {"stray bytes", "\x9b\xff\xe3\x81", "\\x9B\\xFF\\xE3\\x81"},
      {"a stray byte before a character", "\x80\xe7\x8c\xab", "\\x80\xe7\x8c\xab"},
      {"surrogate and overlong forms", "\xed\xa0\x80\xc0\xaf", "\\xED\\xA0\\x80\\xC0\\xAF"},
      {"plain text", "猫\t写真 \xc2\xa0 😀 https://x/1.jpg", "猫\t写真 \xc2\xa0 😀 https://x/1.jpg"},
  };
  for (const Case& c : cases) EXPECT_EQ(terminal_safe(c.text), c.shown) << c.what;
}

// Everything that can be read from `fd` within a second.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (int rounds = 0; rounds < 100; ++rounds) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0 || (p.revents & POLLIN) == 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

const std::string kHostile = "アルバム「\x1b]52;c;ZXZpbA==\x07\x1b[2J」";

TEST(TerminalTest, TheCommandLineEscapesOnATerminalAndNowhereElse) {
  // A terminal: a pseudo-terminal in raw mode, so the bytes read at its
  // other end are the ones written.
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY));
  ASSERT_TRUE(master);
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  UniqueFd slave(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY));
  ASSERT_TRUE(slave);
  termios raw{};
  ASSERT_EQ(::tcgetattr(slave.get(), &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(slave.get(), TCSANOW, &raw), 0);
  std::FILE* terminal = ::fdopen(slave.release(), "w");
  ASSERT_NE(terminal, nullptr);
  {
    cli::CliGui gui(Mode::search, false, stderr, terminal);
    gui.mes(kHostile, 1);
  }
  std::fclose(terminal);
  EXPECT_EQ(drain(master.get()), "アルバム「\\x1B]52;c;ZXZpbA==\\x07\\x1B[2J」\n");

  // A pipe, as a script reads it: the bytes as they came.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd read_end(ends[0]);
  std::FILE* pipe = ::fdopen(ends[1], "w");
  ASSERT_NE(pipe, nullptr);
  {
    cli::CliGui gui(Mode::search, false, stderr, pipe);
    gui.mes(kHostile, 1);
  }
  std::fclose(pipe);
  EXPECT_EQ(drain(read_end.get()), kHostile + "\n");
}

// The bar is drawn on a terminal only, so a search named by an album's
// title is always escaped there.
TEST(TerminalTest, TheProgressBarEscapesTheName) {
  Progress p;
  p.name = "\x1b]0;owned\x07";
  const std::string bar = cli::progress_bar(p, 200);
  EXPECT_EQ(bar.find('\x1b'), std::string::npos) << bar;
  EXPECT_NE(bar.find("\\x1B]0;owned\\x07"), std::string::npos) << bar;
}

}  // namespace
}  // namespace quillaby
