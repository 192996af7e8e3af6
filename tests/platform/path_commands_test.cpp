// The path group's text operations and the standard directories.
#include <gtest/gtest.h>

#include <glib.h>

#include "platform/commands/path.hpp"

namespace {

using namespace shellkit::commands;

struct One {
  const char* in;
  const char* out;
};

TEST(PathCommands, Normalize) {
  // A `..` cancels the segment before it. In "a/../../b" the first one cancels `a` and the second
  // finds nothing left, so it stays: "../b". An absolute path drops the surplus instead, as
  // "/../a" gives "/a".
  for (auto [in, out] : std::vector<One>{{"", "."}, {".", "."}, {"/", "/"}, {"//a//b/", "/a/b"}, {"a/./b/../c", "a/c"},
                                         {"/../a", "/a"}, {"../a/..", ".."}, {"a/..", "."}, {"a/../../b", "../b"},
                                         {"/a/b/../../..", "/"}}) {
    EXPECT_EQ(normalize_path(in), out) << in;
  }
}

TEST(PathCommands, DirnameBasenameExtname) {
  struct Case {
    const char* path;
    const char* dir;
    const char* base;
    const char* ext;
  };
  // Trailing and doubled slashes do not count as segments. The extension starts at the last dot of
  // the base name, but a leading dot does not start one: ".bashrc" has none, while "a." has ".".
  for (auto c : std::vector<Case>{{"/a/b.txt", "/a", "b.txt", ".txt"},
                                  {"/a/b/", "/a", "b", ""},
                                  {"a", ".", "a", ""},
                                  {"/", "/", "", ""},
                                  {"", ".", "", ""},
                                  {".bashrc", ".", ".bashrc", ""},
                                  {"a/b.tar.gz", "a", "b.tar.gz", ".gz"},
                                  {"a//b", "a", "b", ""},
                                  {"x/..", "x", "..", ""},
                                  {"/a.", "/", "a.", "."}}) {
    EXPECT_EQ(path_dirname(c.path), c.dir) << c.path;
    EXPECT_EQ(path_basename(c.path), c.base) << c.path;
    EXPECT_EQ(path_extname(c.path), c.ext) << c.path;
  }
  EXPECT_EQ(path_basename("/a/b.txt", ".txt"), "b");
  // The suffix is kept when it is the whole name, so the result does not become empty.
  EXPECT_EQ(path_basename("/a/.txt", ".txt"), ".txt");
}

TEST(PathCommands, JoinAndResolve) {
  // Empty parts are skipped and the rest is normalised: a/b/../c becomes a/c.
  EXPECT_EQ(join_paths({"a", "", "b/", "../c"}), "a/c");
  EXPECT_EQ(join_paths({}), ".");
  // join treats a later absolute part as one more segment, whereas resolve starts over at it:
  // below, `/z` discards `/x/y`.
  EXPECT_EQ(join_paths({"/x", "/y"}), "/x/y");
  EXPECT_EQ(resolve_paths({"a", "b"}, "/cwd"), "/cwd/a/b");
  EXPECT_EQ(resolve_paths({"/x", "y", "/z", "w"}, "/cwd"), "/z/w");
  EXPECT_EQ(resolve_paths({}, "/cwd"), "/cwd");
  // Climbing above the root stays at the root.
  EXPECT_EQ(resolve_paths({"../.."}, "/cwd"), "/");
}

TEST(PathCommands, InsideADirectory) {
  EXPECT_EQ(*path_inside("/base", "a/b"), "/base/a/b");
  EXPECT_EQ(*path_inside("/base", "a/../b"), "/base/b");
  EXPECT_EQ(*path_inside("/base", ""), "/base");
  // What counts is where the normalised path ends: "a/../b" stays inside, but in "a/../../x" the
  // second `..` leaves the base. An absolute path is refused and not joined on.
  for (const char* outside : {"..", "../x", "a/../../x", "/etc/passwd"}) {
    auto r = path_inside("/base", outside);
    EXPECT_FALSE(r.has_value()) << outside;
  }
}

TEST(PathCommands, StandardDirectories) {
  shellkit::AppInfo app;
  app.identifier = "org.example.app";
  EXPECT_EQ(*standard_directory("home", app), g_get_home_dir());
  // The application's directories add its identifier to the user's base directory; `home` does
  // not.
  EXPECT_EQ(*standard_directory("appData", app), std::string(g_get_user_data_dir()) + "/org.example.app");
  EXPECT_EQ(*standard_directory("appConfig", app), std::string(g_get_user_config_dir()) + "/org.example.app");
  EXPECT_EQ(*standard_directory("appCache", app), std::string(g_get_user_cache_dir()) + "/org.example.app");
  EXPECT_FALSE(standard_directory("nope", app).has_value());
  // Keeps the list of names and the lookup in step.
  for (auto name : standard_directory_names()) EXPECT_TRUE(standard_directory(name, app).has_value()) << name;
}

}  // namespace
