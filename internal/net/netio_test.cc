#include "net/netio.h"
#include "net/resolve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace bc::net {
namespace {

using namespace std::chrono_literals;

TEST(NetIO, ResolveLiteralsAndHostsFile) {
  CancelFd cancel(Context::Background());
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {{"127.0.0.1", "127.0.0.1:80"}, {"::1", "[::1]:80"}, {"localhost", "127.0.0.1:80"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto addrs = Resolve(cancel, c.host, 80, After(5s));
    ASSERT_TRUE(addrs.has_value()) << addrs.error().Message();
    bool found = false;
    for (auto& a : *addrs) found |= a.Text() == c.want;
    EXPECT_TRUE(found);
  }
}

TEST(NetIO, DialRefusedAndAccepted) {
  CancelFd cancel(Context::Background());
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  socklen_t len = sizeof in;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&in), &len);
  uint16_t port = ntohs(in.sin_port);

  // Bound but not listening: refused.
  auto refused = DialTCP(cancel, "127.0.0.1", port, After(5s));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");

  ASSERT_EQ(::listen(lfd, 1), 0);
  auto ok = DialTCP(cancel, "127.0.0.1", port, After(5s));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  ::close(lfd);
}

TEST(NetIO, WaitEndsOnDeadlineAndOnContext) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  {
    CancelFd cancel(Context::Background());
    auto r = WaitEvents(cancel, sv[0], POLLIN, After(20ms));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrIOTimeout()));
  }
  {
    auto [ctx, cancel_fn] = WithTimeout(Context::Background(), 20ms);
    CancelFd cancel(ctx);
    auto r = WaitEvents(cancel, sv[0], POLLIN, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded()));
  }
  {
    auto [ctx, cancel_fn] = WithCancel(Context::Background());
    CancelFd cancel(ctx);
    cancel_fn();
    auto r = WaitEvents(cancel, sv[0], POLLIN, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrCanceled()));
  }
  ::close(sv[0]);
  ::close(sv[1]);
}

// Once a limit has passed, an answer that is there when the wait looks
// still counts: the time the agent took to look is not the peer's. A
// cancelled context wins all the same.
TEST(NetIO, AnAnswerAlreadyThereBeatsALimitThatPassedButNotACancel) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(::write(sv[1], "x", 1), 1);  // the answer, there before the wait
  const auto past = Clock::now() - 1s;
  struct Case {
    const char* name;
    bool cancelled, past_deadline;
    Deadline until;
    bool want_ready;
    const Error* want_err;
  };
  const Case cases[] = {
      {"own limit passed", false, false, past, true, nullptr},
      {"context past its deadline", false, true, std::nullopt, true, nullptr},
      {"context cancelled", true, false, std::nullopt, false, &ErrCanceled()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel_fn] = c.past_deadline ? WithDeadline(Context::Background(), past)
                                            : WithCancel(Context::Background());
    if (c.cancelled) cancel_fn();
    CancelFd cancel(ctx);
    auto r = WaitEvents(cancel, sv[0], POLLIN, c.until);
    EXPECT_EQ(r.has_value(), c.want_ready);
    if (r) {
      EXPECT_TRUE(*r & POLLIN);
    } else if (c.want_err) {
      EXPECT_TRUE(r.error().Is(*c.want_err)) << r.error().Message();
    }
  }
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace
}  // namespace bc::net
