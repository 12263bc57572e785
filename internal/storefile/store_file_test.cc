#include "storefile/store_file.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include <filesystem>

#include <gtest/gtest.h>

#include "storefile/test_util.h"

namespace bc::storefile {
namespace {

using testing::TempDir;

StatusOr<std::unique_ptr<StoreFile>> OpenWithin(const std::string& path,
                                                std::chrono::milliseconds d, int* held = nullptr) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), d);
  StoreFile::Options opts;
  if (held != nullptr) opts.on_held = [held] { ++*held; };
  auto f = StoreFile::Open(ctx, path, opts);
  cancel();
  return f;
}

TEST(StoreFile, KeysSortAsNumbers) {
  for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{255}, uint64_t{256},
                     uint64_t{0x0102030405060708}, ~uint64_t{0}}) {
    std::string k = EncodeKey(n);
    ASSERT_EQ(k.size(), 8u);
    uint64_t back = 0;
    ASSERT_TRUE(DecodeKey(Val(k), back));
    EXPECT_EQ(back, n);
  }
  EXPECT_LT(EncodeKey(255), EncodeKey(256));
  uint64_t out = 0;
  EXPECT_FALSE(DecodeKey(Val("1234567"), out));
}

TEST(StoreFile, FilesAreOwnerOnly) {
  TempDir dir;
  std::string path = dir.File("b.db");
  ::umask(022);
  auto f = StoreFile::Open(Context::Background(), path, {});
  ASSERT_TRUE(f) << f.error().Message();
  for (const std::string& p : {path, path + "-lock", path + ".flock"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
}

// A tear-down leaves nothing behind, the lock file included.
TEST(StoreFile, RemoveStoreFilesLeavesNothing) {
  TempDir dir;
  std::string path = dir.File("b.db");
  {
    auto f = StoreFile::Open(Context::Background(), path, {});
    ASSERT_TRUE(f) << f.error().Message();
  }
  RemoveStoreFiles(path);
  RemoveStoreFiles(path);  // missing files are skipped
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(StoreFile, SecondOwnerWaitsUntilFirstCloses) {
  TempDir dir;
  std::string path = dir.File("b.db");
  int held = 0;
  auto first = OpenWithin(path, std::chrono::seconds(10), &held);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(held, 0);  // a free file is not waited for

  // Told once, however many times the lock is tried.
  auto waited = OpenWithin(path, std::chrono::milliseconds(200), &held);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(ErrDeadlineExceeded()));
  EXPECT_EQ(held, 1);

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto cancelled = StoreFile::Open(ctx, path, {});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled()));

  // The second owner says it waits before it does; the first then closes.
  std::promise<void> told;
  auto second = std::async(std::launch::async, [&] {
    StoreFile::Options opts;
    opts.on_held = [&] { told.set_value(); };
    return StoreFile::Open(Context::Background(), path, opts);
  });
  told.get_future().wait();
  first->reset();
  auto got = second.get();
  EXPECT_TRUE(got) << got.error().Message();
}

TEST(StoreFile, OwnerKilledReleasesTheFile) {
  TempDir dir;
  std::string path = dir.File("b.db");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto f = StoreFile::Open(Context::Background(), path, {});
    char c = f ? 'y' : 'n';
    (void)!::write(fds[1], &c, 1);
    for (;;) ::pause();
  }
  char c = 0;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_FALSE(OpenWithin(path, std::chrono::milliseconds(200)));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  auto after = OpenWithin(path, std::chrono::seconds(10));
  EXPECT_TRUE(after) << after.error().Message();
}

TEST(StoreFile, MissingDirectoryFails) {
  TempDir dir;
  auto f = StoreFile::Open(Context::Background(), dir.File("no/such/b.db"), {});
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().Message().find("no such file or directory"), std::string::npos)
      << f.error().Message();
}

}  // namespace
}  // namespace bc::storefile
