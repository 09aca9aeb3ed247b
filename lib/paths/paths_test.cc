#include "lib/paths/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tp::paths {
namespace {

struct Case {
  std::string_view in;
  std::string_view want;
};

struct BoolCase {
  std::string_view in;
  bool want;
};

struct JoinCase {
  std::string_view dir;
  std::string_view p;
  std::string_view want;
};

TEST(WindowsPathsTest, Clean) {
  const Case cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", R"(abc\def)"},
      {"a/b/c", R"(a\b\c)"},
      {".", "."},
      {"..", ".."},
      {"../..", R"(..\..)"},
      {"../../abc", R"(..\..\abc)"},
      {"/abc", R"(\abc)"},
      {"/", R"(\)"},
      {R"(\)", R"(\)"},
      {"abc/", "abc"},
      {R"(abc\\def//ghi\)", R"(abc\def\ghi)"},
      {"abc/./def", R"(abc\def)"},
      {"/./abc/def", R"(\abc\def)"},
      {"abc/def/ghi/../jkl", R"(abc\def\jkl)"},
      {"abc/def/../ghi/../jkl", R"(abc\jkl)"},
      {"abc/..", "."},
      {"abc/../..", ".."},
      {"/abc/..", R"(\)"},
      {"/abc/../..", R"(\)"},
      {"abc/../../../def", R"(..\..\def)"},
      // Drives.
      {"c:", "c:."},
      {R"(c:\)", R"(c:\)"},
      {R"(c:\abc)", R"(c:\abc)"},
      {"C:/x//y/", R"(C:\x\y)"},
      {R"(c:abc\..\..\.\.\..\def)", R"(c:..\..\def)"},
      {R"(c:\abc\def\..\..)", R"(c:\)"},
      {R"(c:\..\abc)", R"(c:\abc)"},
      {R"(C:\..)", R"(C:\)"},
      {R"(c:..\abc)", R"(c:..\abc)"},
      {R"(C:\srv\.\certs\..\certs\server.pem)", R"(C:\srv\certs\server.pem)"},
      // UNC shares and device paths keep their volume.
      {R"(\\host\share)", R"(\\host\share)"},
      {"//host/share", R"(\\host\share)"},
      {"//host/share/x/../y", R"(\\host\share\y)"},
      {R"(\\host\share\..)", R"(\\host\share\)"},
      {R"(\\i\..\c$)", R"(\\i\..\c$)"},
      {R"(\\?\C:\)", R"(\\?\C:\)"},
      {R"(\\.\C:\a\..\b)", R"(\\.\C:\b)"},
      // Removing elements never makes a relative path name a drive or a device.
      {"a/../c:", R"(.\c:)"},
      {R"(a\..\c:)", R"(.\c:)"},
      {"./c:", R"(.\c:)"},
      {R"(\a\..\??\c:\x)", R"(\.\??\c:\x)"},
      // Untouched text is left as it is; rewritten text gets the guard.
      {"ab:c", "ab:c"},
      {R"(ab:c\d)", R"(ab:c\d)"},
      {"ab:c/d", R"(.\ab:c\d)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(windows::Clean(c.in), c.want);
  }
}

TEST(WindowsPathsTest, IsAbs) {
  const BoolCase cases[] = {
      {R"(C:\pki\server.pem)", true},
      {"C:/pki/server.pem", true},
      {R"(c:\)", true},
      {R"(\\host\share\x)", true},
      {"//host/share", true},
      {R"(\\host)", true},
      {R"(\\)", true},
      {R"(\\?\C:\x)", true},
      {"C:", false},
      {"C:x", false},
      {R"(C:..\x)", false},
      {R"(\certs\server.pem)", false},
      {"/certs", false},
      {R"(certs\server.pem)", false},
      {"", false},
      {".", false},
      {R"(1:\x)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(windows::IsAbs(c.in), c.want);
  }
}

TEST(WindowsPathsTest, VolumeName) {
  const Case cases[] = {
      {"", ""},
      {"C:", "C:"},
      {R"(c:\x)", "c:"},
      {"C:x", "C:"},
      {R"(\x)", ""},
      {"x", ""},
      {R"(\\host\share\x)", R"(\\host\share)"},
      {"//host/share/x", R"(\\host\share)"},
      {R"(\\host\share)", R"(\\host\share)"},
      {R"(\\host)", R"(\\host)"},
      {R"(\\.\C:\x)", R"(\\.\C:)"},
      {R"(\\?\C:\x)", R"(\\?\C:)"},
      {R"(\\.\UNC\host\share\x)", R"(\\.\UNC\host\share)"},
      {R"(\\.)", R"(\\.)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(windows::VolumeName(c.in), c.want);
  }
}

TEST(WindowsPathsTest, Join) {
  const JoinCase cases[] = {
      {R"(C:\srv)", R"(certs\server.pem)", R"(C:\srv\certs\server.pem)"},
      {R"(C:\srv)", R"(\certs\server.pem)", R"(C:\srv\certs\server.pem)"},
      {R"(C:\srv)", "certs/server.pem", R"(C:\srv\certs\server.pem)"},
      {R"(C:\srv\)", "x", R"(C:\srv\x)"},
      {R"(C:\srv)", "C:x", R"(C:\srv\C:x)"},
      {R"(C:\srv)", R"(D:\pki)", R"(C:\srv\D:\pki)"},
      {R"(C:\srv)", R"(..\..\..\x)", R"(C:\x)"},
      {"C:", "x", "C:x"},
      {"C:", R"(\x)", R"(C:\x)"},
      {R"(\\host\share)", "x", R"(\\host\share\x)"},
      {R"(\)", R"(\\x)", R"(\x)"},
      {R"(\)", "??", R"(\.\??)"},
      {"a", "b/../../c", "c"},
      {"", "x/y", R"(x\y)"},
      {"x", "", "x"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " + " + std::string(c.p));
    EXPECT_EQ(windows::Join(c.dir, c.p), c.want);
  }
}

TEST(WindowsPathsTest, Dir) {
  const Case cases[] = {
      {R"(C:\srv\config.json)", R"(C:\srv)"},
      {R"(C:\config.json)", R"(C:\)"},
      {"C:/srv/", R"(C:\srv)"},
      {R"(C:\srv\..\x)", R"(C:\)"},
      {"config.json", "."},
      {"", "."},
      {"a/b/c", R"(a\b)"},
      {R"(\x)", R"(\)"},
      {"C:x", "C:."},
      {"C:", "C:."},
      {R"(\\host\share\x)", R"(\\host\share\)"},
      {R"(\\host\share)", R"(\\host\share)"},
      {"//host/share/a/b", R"(\\host\share\a)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(windows::Dir(c.in), c.want);
  }
}

TEST(WindowsPathsTest, AbsFromCwd) {
  const struct {
    std::string_view cwd;
    std::string_view path;
    std::string_view want;
  } cases[] = {
      {R"(C:\srv)", "config.json", R"(C:\srv\config.json)"},
      {R"(C:\srv)", R"(certs\..\config.json)", R"(C:\srv\config.json)"},
      {R"(C:\srv)", R"(..\..\x)", R"(C:\x)"},
      {R"(C:\srv)", "", R"(C:\srv)"},
      {R"(C:\srv)", R"(D:\pki\server.key)", R"(D:\pki\server.key)"},
      {R"(C:\srv)", "C:/a/./b", R"(C:\a\b)"},
      {R"(C:\srv)", R"(\certs\x)", R"(C:\certs\x)"},
      {R"(C:\srv)", "/certs/x", R"(C:\certs\x)"},
      {R"(C:\srv)", "C:x", R"(C:\srv\x)"},
      {R"(C:\srv)", "c:x", R"(C:\srv\x)"},
      {R"(C:\srv)", "C:", R"(C:\srv)"},
      {R"(C:\srv)", "D:x", R"(D:\x)"},
      {R"(C:\srv)", "D:", R"(D:\)"},
      {R"(C:\srv)", R"(D:..\x)", R"(D:\x)"},
      {R"(C:\srv)", R"(\\host\share\x)", R"(\\host\share\x)"},
      {R"(C:\)", "config.json", R"(C:\config.json)"},
      {R"(\\host\share\dir)", R"(\x)", R"(\\host\share\x)"},
      {R"(\\host\share\dir)", "x", R"(\\host\share\dir\x)"},
      {R"(\\host\share\dir)", "C:x", R"(C:\x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cwd) + " | " + std::string(c.path));
    EXPECT_EQ(windows::AbsFromCwd(c.path, c.cwd), c.want);
  }
}

TEST(PosixPathsTest, Clean) {
  const Case cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"...", "..."},
      {".../..", "."},
      {R"(C:\x\..)", R"(C:\x\..)"},
      {"a/../c:", "c:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(posix::Clean(c.in), c.want);
  }
}

TEST(PosixPathsTest, IsAbsJoinDir) {
  const BoolCase abs[] = {
      {"", false}, {"/", true}, {"/usr/bin", true}, {"..", false},
      {"/a/../b", true}, {"./", false}, {R"(C:\x)", false}, {"//host/share", true},
  };
  for (const auto& c : abs) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(posix::IsAbs(c.in), c.want);
    EXPECT_EQ(posix::VolumeName(c.in), "");
  }
  const JoinCase joins[] = {
      {"/srv", "certs/server.pem", "/srv/certs/server.pem"},
      {"/srv", "/certs", "/srv/certs"},
      {"/srv/", "x", "/srv/x"},
      {"a", "", "a"},
      {"", "b", "b"},
      {"/", "a", "/a"},
      {"/", "", "/"},
      {"", "", ""},
      {"/srv", "../../x", "/x"},
  };
  for (const auto& c : joins) {
    SCOPED_TRACE(std::string(c.dir) + " + " + std::string(c.p));
    EXPECT_EQ(posix::Join(c.dir, c.p), c.want);
  }
  const Case dirs[] = {
      {"", "."},          {".", "."},       {"/.", "/"},        {"/", "/"},
      {"////", "/"},      {"/foo", "/"},    {"x/", "x"},        {"abc", "."},
      {"abc/def", "abc"}, {"a/b/.x", "a/b"}, {"/srv/config.json", "/srv"},
  };
  for (const auto& c : dirs) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(posix::Dir(c.in), c.want);
  }
}

TEST(NativePathsTest, FollowsThisSystemsRules) {
  EXPECT_EQ(Clean("a//b/../c/"), posix::Clean("a//b/../c/"));
  EXPECT_EQ(Join("/srv", "x"), "/srv/x");
  EXPECT_EQ(Dir("/srv/config.json"), "/srv");
  EXPECT_TRUE(IsAbs("/srv"));
  EXPECT_FALSE(IsAbs(R"(C:\srv)"));
  EXPECT_EQ(VolumeName(R"(C:\srv)"), "");
}

// Runs each test inside a fresh temporary directory and returns to the old one afterwards.
class MakeAbsoluteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    old_ = old;
    std::string tmpl = ::testing::TempDir() + "paths_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    ASSERT_EQ(::chdir(tmpl.c_str()), 0);
    char real[4096];
    ASSERT_NE(::getcwd(real, sizeof real), nullptr);
    dir_ = real;
  }
  void TearDown() override {
    EXPECT_EQ(::chdir(old_.c_str()), 0);
    ::rmdir(dir_.c_str());
  }
  std::string old_;
  std::string dir_;
};

TEST_F(MakeAbsoluteTest, JoinsRelativePathsOntoTheWorkingDirectory) {
  const Case cases[] = {
      {"config.json", "/config.json"},
      {"certs/../config.json", "/config.json"},
      {"./a//b/", "/a/b"},
      {"", ""},
      {".", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto got = MakeAbsolute(c.in);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, dir_ + std::string(c.want));
  }
  auto parent = MakeAbsolute("..");
  ASSERT_TRUE(parent.ok());
  EXPECT_EQ(*parent, posix::Dir(dir_));
  auto abs = MakeAbsolute("/etc/../srv//x/");
  ASSERT_TRUE(abs.ok());
  EXPECT_EQ(*abs, "/srv/x");
}

TEST_F(MakeAbsoluteTest, ReportsAVanishedWorkingDirectory) {
  ASSERT_EQ(::rmdir(dir_.c_str()), 0);
  auto got = MakeAbsolute("config.json");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().SystemCode(), ENOENT);
  EXPECT_EQ(got.error().message(), "getwd: No such file or directory");
  // Absolute paths need no working directory.
  auto abs = MakeAbsolute("/srv/config.json");
  ASSERT_TRUE(abs.ok());
  EXPECT_EQ(*abs, "/srv/config.json");
}

}  // namespace
}  // namespace tp::paths
