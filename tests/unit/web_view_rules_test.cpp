// The platform's toolkit-free rules for web views: download file names,
// recovery after a dead web process, the new-window rate gate, and which top
// documents a window may show.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/download_names.hpp"
#include "platform/navigation_policy.hpp"
#include "platform/core/page_recovery.hpp"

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

// A rule that lets through the one origin https://app.example.
bool app_only(std::string_view url) { return url.rfind("https://app.example/", 0) == 0; }

TEST(TopNavigation, WhichAddressesATopDocumentMayComeFrom) {
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://app.example/", true},
      {"https://app.example/sign-in?next=%2F", true},
      {"HTTPS://APP.example/x", true},                 // judged as parsed
      {"https://other.example/", false},
      {"http://app.example/", false},
      {"blob:https://app.example/0a1b", true},         // by the address it was made under
      {"blob:https://other.example/0a1b", false},
      {"appshell://local/index.html", true},           // the platform's own pages
      {"about:blank", true},
      {"data:text/html,<p>hi", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://app.example/", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(top_document_allowed(app_only, c.url), c.allowed) << c.url;
  // Without a rule every web address may.
  EXPECT_TRUE(top_document_allowed({}, "https://other.example/"));
  EXPECT_FALSE(top_document_allowed({}, "file:///etc/passwd"));
  // Local files are refused before their load starts, whatever the frame; nothing else is.
  for (const char* url : {"file:///home/u/report.csv", "FILE:///etc/passwd", "file://host/share/x"}) {
    EXPECT_TRUE(refused_before_start(url)) << url;
  }
  for (const char* url : {"https://app.example/a", "appshell://local/index.html", "about:blank", "blob:https://app.example/1",
                          "data:text/html,x", "not a url", ""}) {
    EXPECT_FALSE(refused_before_start(url)) << url;
  }
  EXPECT_EQ(foreign_top_origin(app_only, "https://other.example:8443/a?b"), "https://other.example:8443");
  EXPECT_EQ(foreign_top_origin(app_only, "https://app.example/a"), std::nullopt);
  EXPECT_EQ(foreign_top_origin(app_only, "appshell://local/index.html"), std::nullopt);
}

TEST(TopNavigation, VerdictsOnTheTopFramesLoads) {
  using V = NavigationVerdict;
  struct Asked {
    std::string url;
    bool gesture;
  };
  // The engine's questions before the top frame's load started (of any frame),
  // the window's own load, whether the server redirected the load, the address
  // its main resource answered from; the verdict, and what goes to the desktop.
  struct Case {
    std::vector<Asked> asked;
    std::string own;
    bool redirected;
    std::string answered;
    V verdict;
    std::string handed_over;
  } cases[] = {
      {{{"https://app.example/next", false}}, "", false, "https://app.example/next", V::let_through, ""},
      {{{"https://evil.example/", false}}, "", false, "https://evil.example/", V::refuse, ""},
      {{{"https://evil.example/", true}}, "", false, "https://evil.example/", V::hand_over, "https://evil.example/"},
      // A gesture behind another address (a frame's own navigation) says nothing about this load.
      {{{"https://evil.example/frame", true}}, "", false, "https://evil.example/", V::refuse, ""},
      {{}, "", false, "https://evil.example/", V::refuse, ""},
      {{}, "", false, "https://app.example/", V::let_through, ""},
      // The window's own load (a recovery of what it showed) is let through.
      {{{"https://evil.example/", false}}, "https://evil.example/", false, "https://evil.example/", V::let_through, ""},
      // A server redirect of a load let through, wherever it leads.
      {{{"https://app.example/bounce", false}}, "", true, "https://elsewhere.example/", V::let_through, ""},
      {{{"https://app.example/x", false}}, "https://app.example/x", true, "https://idp.example/", V::let_through, ""},
      // ... but not when a question about another address came meanwhile: it may have been the load's.
      {{{"https://app.example/bounce", false}, {"https://ads.example/frame", false}}, "", true,
       "https://elsewhere.example/", V::refuse, ""},
      {{{"https://app.example/bounce", false}, {"https://ads.example/frame", false}, {"!https://ads.example/frame", false}},
       "", true, "https://elsewhere.example/", V::let_through, ""},   // ... unless that frame answered for it
      {{{"https://evil.example/a", false}}, "", true, "https://evil.example/b", V::refuse, ""},
      {{{"https://evil.example/a", false}}, "", true, "https://app.example/back", V::let_through, ""},
      // A user's click on a link through a redirector: the address clicked goes to the desktop.
      {{{"https://t.example/x", true}}, "", true, "https://dest.example/", V::hand_over, "https://t.example/x"},
      {{{"https://t.example/x", true}, {"https://t.example/y", true}}, "", true, "https://dest.example/", V::refuse, ""},
      {{{"data:text/html,x", true}}, "", false, "data:text/html,x", V::hand_over, "data:text/html,x"},
  };
  const auto now = TopNavigations::Clock::now();
  for (const auto& c : cases) {
    TopNavigations n(app_only);
    if (!c.own.empty()) n.own_load(c.own);
    // "!" marks another frame's main resource answering from that address.
    for (const auto& a : c.asked) {
      if (a.url.starts_with("!")) n.answered_elsewhere(a.url.substr(1));
      else n.asked(a.url, a.gesture, false, now);
    }
    n.started(now);
    // Questions about the redirects themselves belong to the load.
    if (c.redirected) {
      n.asked(c.answered, false, /*redirect=*/true, now);
      n.redirected();
    }
    auto verdict = n.answered(c.answered);
    EXPECT_EQ(verdict.verdict, c.verdict) << c.answered;
    EXPECT_EQ(verdict.url, c.handed_over) << c.answered;
  }
}

TEST(TopNavigation, QuestionsBelongToTheNextLoadOnlyAndAreForgottenInTime) {
  const auto now = TopNavigations::Clock::now();
  TopNavigations n(app_only);
  n.asked("https://evil.example/", true, false, now);
  n.started(now);
  EXPECT_EQ(n.answered("https://evil.example/").verdict, NavigationVerdict::hand_over);
  // The next load has no question of its own: no gesture stands behind it.
  n.started(now);
  EXPECT_EQ(n.answered("https://evil.example/").verdict, NavigationVerdict::refuse);
  n.asked("https://evil.example/", true, false, now);
  n.started(now + TopNavigations::memory + std::chrono::seconds(1));
  EXPECT_EQ(n.answered("https://evil.example/").verdict, NavigationVerdict::refuse);
  // A flood of questions keeps only the latest ones.
  for (std::size_t i = 0; i < 10 * TopNavigations::remembered; ++i) {
    n.asked("https://evil.example/" + std::to_string(i), true, false, now);
  }
  n.started(now);
  EXPECT_EQ(n.answered("https://evil.example/0").verdict, NavigationVerdict::refuse);
  EXPECT_EQ(n.answered("https://evil.example/" + std::to_string(10 * TopNavigations::remembered - 1)).verdict,
            NavigationVerdict::hand_over);
  // The window's own load counts for the load that starts next, not for later ones.
  n.own_load("https://evil.example/own");
  n.started(now);
  EXPECT_EQ(n.answered("https://evil.example/own").verdict, NavigationVerdict::let_through);
  n.started(now);
  EXPECT_EQ(n.answered("https://evil.example/own").verdict, NavigationVerdict::refuse);
}

}  // namespace
}  // namespace shellkit
