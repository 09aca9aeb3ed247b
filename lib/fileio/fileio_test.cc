/*
 * Exercises ReadFile, File::Create, OpenAppend, Write and Close on POSIX against real files in a
 * fresh temporary folder per test. The tests check byte-exact content, permission bits under
 * umask, error messages of the form "<op> <path>: <system text>" with their errno codes, and
 * ownership across moves.
 */
#include "lib/fileio/fileio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace tp::fileio {
namespace {

namespace fs = std::filesystem;

class FileioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // A random suffix keeps concurrent test runs from sharing a folder.
    dir_ = fs::temp_directory_path() / ("fileio_test_" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static void WriteRaw(const std::string& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }

  fs::path dir_;
};

TEST_F(FileioTest, ReadFileReturnsExactBytes) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"empty", ""},
      {"text", "line one\nline two\r\n"},
      {"binary", std::string("\0\x01\xff\x80 end", 8)},
      // Larger than one read buffer, so the reads must be joined in order.
      {"large",
       [] {
         std::string s;
         // 200000 bytes take four reads of the 64 KiB buffer: three full reads of 65536 bytes and
         // a last one of 3392.
         for (int i = 0; i < 200000; ++i) {
           s.push_back(static_cast<char>('a' + i % 26));
         }
         return s;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = path(c.name);
    WriteRaw(p, c.content);
    auto r = ReadFile(p);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.content);
  }
}

TEST_F(FileioTest, ReadFileErrorsNameTheOperationAndPath) {
  std::string missing = path("missing.json");
  auto r = ReadFile(missing);
  ASSERT_FALSE(r.ok());
  // The message joins the operation, the path and the system's text, and the errno stays reachable
  // through the chain.
  EXPECT_EQ(r.error().message(), "open " + missing + ": No such file or directory");
  EXPECT_EQ(r.error().SystemCode(), ENOENT);

  // A folder opens but cannot be read.
  auto d = ReadFile(dir_.string());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "read " + dir_.string() + ": Is a directory");
  EXPECT_EQ(d.error().SystemCode(), EISDIR);
}

TEST_F(FileioTest, CreateAppliesModeUnderUmask) {
  struct Case {
    int mode;
    mode_t umask;
    int want;
  };
  // Each case lists the requested mode, the umask and the expected bits; for example, 0666 under
  // umask 022 loses group and other write, giving 0644.
  const Case cases[] = {
      {0666, 022, 0644},
      {0600, 022, 0600},
      {0666, 077, 0600},
      {0640, 0, 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " under " + std::to_string(c.umask));
    std::string p = path("mode_" + std::to_string(c.mode) + "_" + std::to_string(c.umask));
    // The umask is process-wide, so it is set only around Create and restored before any assertion
    // can return early.
    mode_t old = ::umask(c.umask);
    // Only the 0666 case opens read-write, so both open flag choices are covered.
    auto f = File::Create(p, c.mode, c.mode == 0666);
    ::umask(old);
    ASSERT_TRUE(f.ok()) << f.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(static_cast<int>(st.st_mode & 0777), c.want);
  }
}

TEST_F(FileioTest, CreateTruncatesAnExistingFile) {
  for (bool read_write : {false, true}) {
    SCOPED_TRACE(read_write ? "read_write" : "write only");
    std::string p = path("existing");
    // Old content longer than the new write shows truncation: without it the file would read "new
    // content that is longer than the new one".
    WriteRaw(p, "old content that is longer than the new one");
    auto f = File::Create(p, 0600, read_write);
    ASSERT_TRUE(f.ok()) << f.error().message();
    ASSERT_TRUE(f->Write("new").ok());
    ASSERT_TRUE(f->Close().ok());
    EXPECT_EQ(*ReadFile(p), "new");
  }
}

TEST_F(FileioTest, OpenAppendKeepsWhatIsThereAndCreatesOwnerOnly) {
  // A new file gets the mode; an existing one keeps its content and its permissions, and two
  // handles open at once both write at the end.
  std::string fresh = path("fresh.log");
  {
    auto f = File::OpenAppend(fresh, 0600);
    ASSERT_TRUE(f.ok()) << f.error().message();
    ASSERT_TRUE(f->Write("one\n").ok());
  }
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(static_cast<int>(st.st_mode & 0777), 0600);

  std::string existing = path("existing.log");
  WriteRaw(existing, "old\n");
  // 0640 differs from the 0600 passed to OpenAppend, so a kept mode can be told apart from a
  // reapplied one.
  ASSERT_EQ(::chmod(existing.c_str(), 0640), 0);
  auto a = File::OpenAppend(existing, 0600);
  auto b = File::OpenAppend(existing, 0600);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a->Write("a1\n").ok());
  ASSERT_TRUE(b->Write("b1\n").ok());
  ASSERT_TRUE(a->Write("a2\n").ok());
  // Each write lands at the current end whichever handle makes it, so the lines interleave in call
  // order.
  EXPECT_EQ(*ReadFile(existing), "old\na1\nb1\na2\n");
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  EXPECT_EQ(static_cast<int>(st.st_mode & 0777), 0640);

  auto missing = File::OpenAppend(path("no/such/folder/x.log"), 0600);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().SystemCode(), ENOENT);
}

TEST_F(FileioTest, CreateInMissingFolderFails) {
  std::string p = path("no/such/folder/server.key");
  auto f = File::Create(p, 0600, false);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "open " + p + ": No such file or directory");
  EXPECT_EQ(f.error().SystemCode(), ENOENT);
  // Create makes no folders, so nothing appears under dir_.
  EXPECT_FALSE(fs::exists(dir_ / "no"));
}

TEST_F(FileioTest, PathsWithNulAreRefused) {
  // The system call would see only "<dir>/a" and act on that file instead.
  std::string p = path("a") + std::string("\0b", 2);
  WriteRaw(path("a"), "content");
  auto r = ReadFile(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().SystemCode(), EINVAL);
  auto f = File::Create(p, 0600, false);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().SystemCode(), EINVAL);
  // The file named by the part of the path before the NUL is left unchanged.
  EXPECT_EQ(*ReadFile(path("a")), "content");
}

TEST_F(FileioTest, WritesAppendInOrderAndCloseOnDestruction) {
  std::string p = path("out");
  {
    auto f = File::Create(p, 0666, true);
    ASSERT_TRUE(f.ok());
    File moved = std::move(*f);
    ASSERT_TRUE(moved.Write("first ").ok());
    // An empty write succeeds without any system call, as the write loop never runs.
    ASSERT_TRUE(moved.Write("").ok());
    ASSERT_TRUE(moved.Write("second").ok());
    // The moved-from object owns nothing: closing it twice must not close `moved`.
    EXPECT_TRUE(f->Close().ok());
    EXPECT_TRUE(f->Close().ok());
    ASSERT_TRUE(moved.Write("!").ok());
  }
  EXPECT_EQ(*ReadFile(p), "first second!");
}

TEST_F(FileioTest, WriteErrorsNameTheOperationAndPath) {
  // On Linux, /dev/full opens normally but every write to it fails with ENOSPC.
  auto full = File::Create("/dev/full", 0666, false);
  ASSERT_TRUE(full.ok()) << full.error().message();
  Error e = full->Write("data");
  EXPECT_EQ(e.message(), "write /dev/full: No space left on device");
  EXPECT_EQ(e.SystemCode(), ENOSPC);

  std::string p = path("closed");
  auto f = File::Create(p, 0666, false);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->Close().ok());
  // Write on a closed File fails with EBADF without calling the system.
  EXPECT_EQ(f->Write("x").message(), "write " + p + ": Bad file descriptor");
}

}  // namespace
}  // namespace tp::fileio
