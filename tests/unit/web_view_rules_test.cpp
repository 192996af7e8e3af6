// The platform's toolkit-free rules for web views: download file names,
// recovery after a dead web process, and the new-window rate gate.
#include <gtest/gtest.h>

#include <string>

#include "platform/download_names.hpp"
#include "platform/page_recovery.hpp"

namespace shellkit {
namespace {

// The part after the last slash or backslash is kept, then dots and blanks are trimmed from its
// ends: "../../.bashrc" gives ".bashrc" and then "bashrc". If nothing is left, the name is
// "download".
TEST(DownloadNames, SafeFileNames) {
  // Some literals below are split in two because a hex escape takes every hex digit that follows:
  // "\x01b" would be one escape, not a control character and a "b".
  struct Case {
    std::string suggested;
    std::string safe;
  } cases[] = {
      {"report.csv", "report.csv"},
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\win.ini", "win.ini"},
      {"", "download"},
      {"...", "download"},
      {"dir/", "download"},
      {" . .hidden", "hidden"},
      {"name. . ", "name"},
      {"a\x01" "b\x1b" "c\x7f" "d.txt", "abcd.txt"},
      {"tab\tand\nnewline", "tabandnewline"},
      {"evil\xe2\x80\xaeTXT.exe", "evilTXT.exe"},       // right-to-left override
      {"bad\xff\xfe" "bytes.bin", "badbytes.bin"},       // not UTF-8
      {"c1\xc2\x85" "control", "c1control"},             // U+0085
      {"r\xc3\xa9sum\xc3\xa9.pdf", "r\xc3\xa9sum\xc3\xa9.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.suggested), c.safe) << c.suggested;
}

TEST(DownloadNames, LongNamesAreCutKeepingTheExtension) {
  std::string long_name = std::string(10000, 'x') + ".txt";
  std::string safe = safe_file_name(long_name);
  EXPECT_LE(safe.size(), max_download_name);
  EXPECT_EQ(safe.substr(safe.size() - 4), ".txt");
  // A cut never splits a character.
  std::string wide;
  // Each character is two bytes, so an odd length after the cut would mean that half a character
  // was kept.
  for (int i = 0; i < 300; ++i) wide += "\xc3\xa9";
  std::string cut = safe_file_name(wide);
  EXPECT_LE(cut.size(), max_download_name);
  EXPECT_EQ(cut.size() % 2, 0u);
}

// Number 0 leaves the name alone. Otherwise the number goes before the last extension only, so
// "archive.tar.gz" keeps ".tar" in front of it.
TEST(DownloadNames, NumberedNames) {
  struct Case {
    std::string name;
    unsigned n;
    std::string numbered;
  } cases[] = {
      {"report.csv", 0, "report.csv"},
      {"report.csv", 1, "report (1).csv"},
      {"report.csv", 12, "report (12).csv"},
      {"archive.tar.gz", 2, "archive.tar (2).gz"},
      {"README", 3, "README (3)"},
  };
  for (const auto& c : cases) EXPECT_EQ(numbered_file_name(c.name, c.n), c.numbered);
}

TEST(CrashHistory, GivesUpOnAPageThatKeepsDying) {
  using namespace std::chrono_literals;
  CrashHistory history;
  // The time of each death is passed in, so minutes go by without sleeping.
  auto t = CrashHistory::Clock::time_point{} + 1h;
  // `after` is the gap since the previous death, so the deaths fall at 0, 10, 20 and 90 seconds.
  // At 90 the latest earlier one is 70 seconds old, and the count starts again.
  struct Step {
    std::chrono::seconds after;
    bool first_page;
    bool delayed;
  } steps[] = {
      {0s, false, false},   // 1st death: reload the same page
      {10s, false, false},  // 2nd
      {10s, true, false},   // 3rd within a minute: the first page
      {70s, false, false},  // over a minute after the earlier ones: reload again
  };
  std::chrono::seconds elapsed{0};
  for (const auto& s : steps) {
    elapsed += s.after;
    RecoveryStep step = history.on_death(t + elapsed);
    EXPECT_EQ(step.first_page, s.first_page) << elapsed.count();
    EXPECT_EQ(step.delay.count() > 0, s.delayed) << elapsed.count();
  }
  // Eight deaths one second apart all stay within a minute, so each threshold, once reached, holds
  // to the end.
  CrashHistory storm;
  for (int i = 1; i <= 8; ++i) {
    RecoveryStep step = storm.on_death(t + std::chrono::seconds(i));
    EXPECT_EQ(step.first_page, i >= CrashHistory::give_up_after) << i;
    EXPECT_EQ(step.delay.count() > 0, i >= CrashHistory::back_off_after) << i;
  }
}

TEST(RateGate, AdmitsABoundedNumberPerPeriod) {
  using namespace std::chrono_literals;
  RateGate gate(2, 2s);
  auto t = RateGate::Clock::time_point{} + 1h;
  EXPECT_TRUE(gate.admit(t));
  EXPECT_TRUE(gate.admit(t));
  // These refusals run up to 999 ms after the start. They use up no places themselves, or the gate
  // would still be full at two seconds, when the first two admissions expire.
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(gate.admit(t + 1ms * i));
  EXPECT_TRUE(gate.admit(t + 2s));
}

}  // namespace
}  // namespace shellkit
