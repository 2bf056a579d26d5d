/*
 * Writes events through RegisterEventSourceA and ReportEventA, reads the machine's log back and
 * splits it into lines to check each line's exact text. Other tests check that bad calls fail with
 * the expected errors and leave no log file. A last test has several child processes write at once
 * and checks that every line arrives whole and each process's events stay in order. The
 * MachineTest fixture gives each test its own machine root, so each log starts out empty.
 */
#include "win32/eventlog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/machine_fixture.h"

namespace {

using nvtest::Child;
class EventLogTest : public nvtest::MachineTest {};
using nvtest::PrivateMachine;

// Splits text at each '\n' and drops the terminator, as every log line ends with one.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    out.push_back(text.substr(pos, eol - pos));
    pos = eol + 1;
  }
  return out;
}

// The part of a line after its time stamp.
std::string Body(const std::string& line) { return line.substr(line.find(' ') + 1); }

// Arguments are the source name and a count; event n has id n and the string "<source> event n",
// and exits 1 or 2 make the parent's Wait fail.
NVTEST_CHILD_MAIN(report_many) {
  HANDLE source = RegisterEventSourceA(nullptr, args.at(0).c_str());
  if (source == nullptr) return 1;
  for (int n = 0; n < std::stoi(args.at(1)); ++n) {
    std::string text = args.at(0) + " event " + std::to_string(n);
    LPCSTR strings[] = {text.c_str()};
    if (!ReportEventA(source, EVENTLOG_WARNING_TYPE, 0, static_cast<DWORD>(n), nullptr, 1, 0, strings, nullptr)) {
      return 2;
    }
  }
  DeregisterEventSource(source);
  return 0;
}

TEST_F(EventLogTest, EachEventIsOneLineInTheMachinesLog) {
  HANDLE source = RegisterEventSourceA(nullptr, "ZQT Nivoras");
  ASSERT_NE(source, nullptr);
  // CR, LF and quotes inside a string must come out escaped on a single line.
  LPCSTR one[] = {"Drive E: could not be hooked.\r\nSecond line \"quoted\""};
  ASSERT_TRUE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, one, nullptr));
  LPCSTR two[] = {"a", nullptr};
  unsigned char data[] = {0x00, 0xA0, 0xff};
  // The id 0x40000001 is logged in decimal as 1073741825; the null second string prints as null
  // and the three bytes as 00a0ff.
  ASSERT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 3, 0x40000001u, nullptr, 2, 3, two, data));
  ASSERT_TRUE(DeregisterEventSource(source));
  std::string pid = std::to_string(getpid());
  auto lines = Lines(PrivateMachine::ReadFile(nvplat::EventLogPath()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Body(lines[0]), "error source=\"ZQT Nivoras\" category=0 id=0 pid=" + pid +
                                " strings=[\"Drive E: could not be hooked.\\r\\nSecond line \\\"quoted\\\"\"] data=");
  EXPECT_EQ(Body(lines[1]), "information source=\"ZQT Nivoras\" category=3 id=1073741825 pid=" + pid +
                                " strings=[\"a\", null] data=00a0ff");
  // 25 is the 24-character stamp plus the space after it.
  EXPECT_EQ(lines[0].size() - Body(lines[0]).size(), 25u);  // "YYYY-MM-DDTHH:MM:SS.mmmZ "
  EXPECT_EQ(nvplat::EventLogPath(), machine_.root() + "/eventlog");
}

TEST_F(EventLogTest, BadEventSourceCallsFailCleanly) {
  EXPECT_EQ(RegisterEventSourceA("\\\\elsewhere", "ZQT Nivoras"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(RegisterEventSourceA(nullptr, ""), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // An empty server name counts as the local machine.
  HANDLE source = RegisterEventSourceA("", "ZQT Nivoras");
  ASSERT_NE(source, nullptr);
  // 0x99 is not a known event type.
  EXPECT_FALSE(ReportEventA(source, 0x99, 0, 0, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, nullptr, nullptr));
  EXPECT_TRUE(DeregisterEventSource(source));
  // The handle is gone after the first deregistration, so the second fails.
  EXPECT_FALSE(DeregisterEventSource(source));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  LPCSTR text[] = {"x"};
  EXPECT_FALSE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, text, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // No call succeeded, so the log file was never created.
  EXPECT_FALSE(PrivateMachine::Exists(nvplat::EventLogPath()));  // nothing was written
}

// Three children of 200 events each must give exactly 600 lines; lines of different processes may
// interleave, but each must be whole.
TEST_F(EventLogTest, EventsOfSeveralProcessesNeverMix) {
  constexpr int kProcs = 3, kEach = 200;
  std::vector<Child> children;
  for (int p = 0; p < kProcs; ++p) {
    children.emplace_back("report_many", std::vector<std::string>{"src" + std::to_string(p), std::to_string(kEach)});
  }
  for (Child& c : children) ASSERT_EQ(c.Wait(), 0);
  auto lines = Lines(PrivateMachine::ReadFile(nvplat::EventLogPath()));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kProcs * kEach));
  std::vector<int> next(kProcs, 0);
  for (const std::string& line : lines) {
    size_t at = line.find("source=\"src");
    ASSERT_NE(at, std::string::npos) << line;
    // Eleven characters into `source="src` is the process digit, which works because kProcs is
    // below 10.
    int p = line[at + 11] - '0';
    ASSERT_TRUE(p >= 0 && p < kProcs) << line;
    // Each process's events come whole and in its own order.
    std::string expected = "id=" + std::to_string(next[p]) + " ";
    EXPECT_NE(line.find(expected), std::string::npos) << line;
    EXPECT_NE(line.find("strings=[\"src" + std::to_string(p) + " event " + std::to_string(next[p]) + "\"] data="),
              std::string::npos)
        << line;
    ++next[p];
  }
}

}  // namespace
