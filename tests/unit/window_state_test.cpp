// The remembered placement of a window: read strictly from its small file,
// and fitted to the monitors present.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/core/unique_fd.hpp"
#include "platform/window_memory.hpp"
#include "platform/core/window_state.hpp"

namespace shellkit {
namespace {

// Checks the remembered placement at three levels: JSON text turned into a placement and back, a
// placement fitted to a list of monitor areas, and the file that keeps it between runs. The first
// two work on plain values and need no disk. The file tests share a fixture that gives each test a
// fresh temporary folder and removes it afterwards. They build a new WindowMemory for each keep or
// recall, so a recalled placement has to come from the file and not from an object's memory.
TEST(WindowState, ReadsOnlyTheFilesOwnForm) {
  struct Case {
    const char* text;
    std::optional<WindowPlacement> want;
  };
  const Case cases[] = {
      {R"({"main": {"width": 1000, "height": 700, "maximized": false, "x": 20, "y": -30}})",
       WindowPlacement{1000, 700, false, std::make_pair(20, -30)}},
      {R"({"main": {"width": 1000, "height": 700, "maximized": true}})", WindowPlacement{1000, 700, true, {}}},
      {R"({"aux": {"width": 1000, "height": 700, "maximized": true}})", std::nullopt},
      {R"({"main": {"width": 1000, "height": 700}})", std::nullopt},
      {R"({"main": {"width": "1000", "height": 700, "maximized": false}})", std::nullopt},
      {R"({"main": {"width": 1000.5, "height": 700, "maximized": false}})", std::nullopt},
      {R"({"main": {"width": 0, "height": 700, "maximized": false}})", std::nullopt},
      {R"({"main": {"width": 99999999, "height": 700, "maximized": false}})", std::nullopt},
      {R"({"main": {"width": 1000, "height": 700, "maximized": false, "x": 5}})", std::nullopt},
      {R"({"main": {"width": 1000, "height": 700, "maximized": 1}})", std::nullopt},
      {R"({"main": {"width": 1000, "hei)", std::nullopt},
      {"\x01\xff\xfe binary", std::nullopt},
      {R"([1, 2])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_window_state(c.text, "main"), c.want) << c.text;
  // Spaces after a JSON value are legal, so the length alone can be the reason this text is
  // refused.
  std::string huge = R"({"main": {"width": 1000, "height": 700, "maximized": false}})" + std::string(5000, ' ');
  EXPECT_EQ(read_window_state(huge, "main"), std::nullopt);
}

TEST(WindowState, WritesWhatItReads) {
  WindowPlacement p{900, 600, true, std::make_pair(-10, 40)};
  std::string text = write_window_state(R"({"aux": {"width": 1, "height": 2, "maximized": false}})", "main", p);
  EXPECT_EQ(read_window_state(text, "main"), p);
  // Writing one window's entry keeps the others. The 1 by 2 size also shows that reading does not
  // apply the minimum size; fitting does that.
  EXPECT_TRUE(read_window_state(text, "aux"));
  // Old text that cannot be parsed is replaced, so a damaged file does not stop the next placement
  // from being saved.
  EXPECT_EQ(read_window_state(write_window_state("garbage", "main", p), "main"), p);
}

TEST(WindowState, FitsThePlacementToTheMonitors) {
  const std::vector<ScreenArea> two = {{0, 0, 1920, 1040}, {1920, 0, 1280, 1024}};
  struct Case {
    const char* name;
    WindowPlacement in;
    std::vector<ScreenArea> areas;
    WindowPlacement want;
  };
  // In the third case the right edge would be 2900 + 1000 = 3900, past the second monitor's 1920 +
  // 1280 = 3200, so x becomes 3200 - 1000 = 2200; likewise y becomes 1024 - 700 = 324. Without
  // monitors the size and the maximized flag stay, but the position goes.
  const Case cases[] = {
      {"fits as it is", {1000, 700, false, std::make_pair(100, 100)}, two, {1000, 700, false, std::make_pair(100, 100)}},
      {"on the second monitor", {1000, 700, false, std::make_pair(2000, 50)}, two,
       {1000, 700, false, std::make_pair(2000, 50)}},
      {"hanging over the edge is pulled in", {1000, 700, false, std::make_pair(2900, 900)}, two,
       {1000, 700, false, std::make_pair(2200, 324)}},
      {"off every monitor loses its place", {1000, 700, false, std::make_pair(9000, -7000)}, two,
       {1000, 700, false, std::nullopt}},
      {"larger than any monitor", {5000, 4000, false, std::make_pair(0, 0)}, two,
       {1920, 1040, false, std::make_pair(0, 0)}},
      {"smaller than the minimum", {10, 10, false, {}}, two, {380, 500, false, {}}},
      {"no monitor known", {1000, 700, true, std::make_pair(5, 5)}, {}, {1000, 700, true, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_placement(c.in, c.areas, {380, 500}), c.want) << c.name;
}

class WindowMemoryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char templ[] = "/tmp/ormi-window-memory-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
    file_ = dir_ / window_state_file;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The temporary stream is closed at the end of the statement, so the text is on file before a
  // test recalls it.
  void write(const std::string& text) { std::ofstream(file_) << text; }

  std::filesystem::path dir_;
  std::filesystem::path file_;
};

constexpr const char* valid = R"({"main": {"width": 1000, "height": 700, "maximized": false}})";

TEST_F(WindowMemoryFile, KeepsAPrivateFileWrittenWholeAndRecallsIt) {
  WindowPlacement p{900, 600, true, std::make_pair(10, 20)};
  WindowMemory(dir_).keep("main", p);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(WindowMemory(dir_).recall("main"), p);
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

TEST_F(WindowMemoryFile, IgnoresWhatIsNotASmallRegularFileWithoutReadingIt) {
  write(valid);
  // Shows that this text is recalled from a regular file, so the refusals below come from the kind
  // or size of the file.
  ASSERT_EQ(WindowMemory(dir_).recall("main"), (WindowPlacement{1000, 700, false, {}}));
  // A huge file (sparse: it takes no room) is never read into memory.
  {
    UniqueFd fd(::open(file_.c_str(), O_WRONLY | O_TRUNC));
    ASSERT_TRUE(fd);
    // This is 64 GiB. The shift is done in off_t because it would overflow an int.
    ASSERT_EQ(::ftruncate(fd.get(), off_t{1} << 36), 0);
  }
  EXPECT_EQ(WindowMemory(dir_).recall("main"), std::nullopt);
  // A named pipe nobody writes to does not block the start.
  std::filesystem::remove(file_);
  // Opening a pipe for reading normally waits for a writer, so a failure here would show as a
  // hang.
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  EXPECT_EQ(WindowMemory(dir_).recall("main"), std::nullopt);
  // A link to a valid file is not followed.
  std::filesystem::remove(file_);
  std::ofstream(dir_ / "elsewhere.json") << valid;
  std::filesystem::create_symlink(dir_ / "elsewhere.json", file_);
  EXPECT_EQ(WindowMemory(dir_).recall("main"), std::nullopt);
}

}  // namespace
}  // namespace shellkit
