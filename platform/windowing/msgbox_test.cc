/*
 * Tests MessageBoxA's three sources of answers: an installed responder, the
 * NIVORAS_MESSAGEBOX_ANSWERS list and the terminal. The responder test runs in this process. The
 * list and terminal tests run show_boxes in a child process, because the list is read once per
 * process and a prompt needs standard input to be a terminal. The terminal test plays the person
 * from a pseudo-terminal's master side: it reads prompts and the child's printed answers, and
 * writes replies.
 */
#include "win32/msgbox.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "win32/debug.h"

namespace {

using nvtest::Child;

// Shows the boxes named in args ("type:caption") and prints each answer.
NVTEST_CHILD_MAIN(show_boxes) {
  // Each argument is "type:caption". Base 0 lets the type be written in hex, such as "0x1134".
  for (const std::string& arg : args) {
    UINT type = static_cast<UINT>(std::stoul(arg.substr(0, arg.find(':')), nullptr, 0));
    int answer = MessageBoxA(nullptr, "text", arg.substr(arg.find(':') + 1).c_str(), type);
    // The parent compares these printed result ids line by line.
    printf("%d\n", answer);
  }
  printf("done\n");
  return 0;
}

// A style together with the button MessageBoxA must pick when the reply is unusable.
struct Case {
  UINT type;
  int default_answer;
};
// Each default follows from the MB_DEFBUTTONn index into the button set. MB_OKCANCEL with the
// second default gives IDCANCEL. MB_ICONINFORMATION alone has the MB_OK set, so it gives IDOK.
const Case kCases[] = {
    {MB_OK, IDOK},
    {MB_OK | MB_DEFBUTTON2, IDOK},  // no second button: the first
    {MB_OKCANCEL | MB_DEFBUTTON2 | MB_ICONWARNING | MB_SYSTEMMODAL, IDCANCEL},
    {MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2 | MB_SYSTEMMODAL, IDNO},  // 0x1134
    {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
    {MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDRETRY},
    {MB_RETRYCANCEL, IDRETRY},
    {MB_ICONINFORMATION | MB_SYSTEMMODAL, IDOK},
};

TEST(MessageBox, TheResponderSeesEveryBoxAndItsDefault) {
  std::vector<nvplat::MessageBoxRequest> seen;
  int reply = 0;
  // Records every request. The current value of reply becomes the responder's answer.
  auto old = nvplat::SetMessageBoxResponder([&](const nvplat::MessageBoxRequest& box) {
    seen.push_back(box);
    return reply;
  });
  std::vector<std::string> debug;
  int id = nvplat::AddDebugCapture([&](const std::string& line) { debug.push_back(line); });
  HWND owner = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x1234));
  for (const Case& c : kCases) {
    reply = 0;  // no choice: the default button
    EXPECT_EQ(MessageBoxA(owner, "Text", "Caption", c.type), c.default_answer) << std::hex << c.type;
    reply = IDIGNORE;  // not a button of most boxes: the default again
    int answer = MessageBoxA(nullptr, "Text", "Caption", c.type);
    // IDIGNORE is a real button only in the Abort/Retry/Ignore set, so only there is it returned
    // unchanged.
    EXPECT_EQ(answer, (c.type & MB_TYPEMASK) == MB_ABORTRETRYIGNORE ? IDIGNORE : c.default_answer);
  }
  reply = IDYES;
  EXPECT_EQ(MessageBoxA(nullptr, "Stop?", "Nivoras Monitor", 0x1134), IDYES);
  nvplat::RemoveDebugCapture(id);
  nvplat::SetMessageBoxResponder(old);

  // Two boxes per case plus the final one.
  ASSERT_EQ(seen.size(), 2 * std::size(kCases) + 1);
  EXPECT_EQ(seen[0].owner, owner);
  EXPECT_EQ(seen[0].text, "Text");
  EXPECT_EQ(seen[0].caption, "Caption");
  for (size_t i = 0; i < std::size(kCases); ++i) {
    // Even indexes hold the first box of each case, the one sent with owner set and reply 0.
    EXPECT_EQ(seen[2 * i].type, kCases[i].type);
    EXPECT_EQ(seen[2 * i].default_answer, kCases[i].default_answer);
  }
  // Every box logs exactly one debug line, whatever its answer.
  ASSERT_EQ(debug.size(), seen.size());
  EXPECT_EQ(debug.back(), "MessageBox \"Nivoras Monitor\" (style 0x1134): Stop? -> Yes (responder)");
}

TEST(MessageBox, AnUnknownButtonSetIsRefused) {
  SetLastError(0);
  // 0xF in the type bits is not a set that ButtonsOf knows.
  EXPECT_EQ(MessageBoxA(nullptr, "x", "y", 0x0000000F), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(MessageBox, WithoutATerminalTheDefaultOrTheListedAnswersAreTaken) {
  std::vector<std::string> boxes = {"0x1134:stop", "0x131:confirm", "0x40:thanks"};
  {
    Child child("show_boxes", boxes);  // standard input is a pipe, not a terminal
    ASSERT_TRUE(child.WaitForLine("done"));
    // 0x1134 is Yes/No with the second default, giving IDNO (7). 0x131 is OK/Cancel with the
    // second default, giving IDCANCEL (2). 0x40 is OK with an icon, giving IDOK (1).
    EXPECT_EQ(child.lines(), (std::vector<std::string>{"7", "2", "1", "done"}));
    EXPECT_EQ(child.Wait(), 0);
  }
  // The variable is set only around the child's start, so this process and later tests do not see
  // it.
  setenv("NIVORAS_MESSAGEBOX_ANSWERS", "yes, OK", 1);
  Child listed("show_boxes", boxes);
  unsetenv("NIVORAS_MESSAGEBOX_ANSWERS");
  ASSERT_TRUE(listed.WaitForLine("done"));
  // The list runs out at the third box, which takes its default.
  EXPECT_EQ(listed.lines(), (std::vector<std::string>{"6", "1", "1", "done"}));
  // Retry is not a button of 0x131 (OK/Cancel), so Parse gives 0 and the default Cancel is taken.
  setenv("NIVORAS_MESSAGEBOX_ANSWERS", "Retry", 1);
  Child wrong("show_boxes", {"0x131:confirm"});
  unsetenv("NIVORAS_MESSAGEBOX_ANSWERS");
  ASSERT_TRUE(wrong.WaitForLine("done"));
  EXPECT_EQ(wrong.lines(), (std::vector<std::string>{"2", "done"}));  // not a button: default
}

// Reads from the terminal's master side until `text` appears after *from;
// then moves *from past it.
bool ReadUntil(int master, const std::string& text, std::string* seen, size_t* from) {
  // Polls up to 200 times at 100 ms each, about 20 seconds. The search starts at *from, so text
  // matched earlier is not matched again.
  char buffer[512];
  for (int i = 0; i < 200 && seen->find(text, *from) == std::string::npos; ++i) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(master, &set);
    timeval tv{0, 100000};
    // A timeout or select error just polls again.
    if (select(master + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
    ssize_t n = read(master, buffer, sizeof buffer);
    // Read failure or end of input, as happens once the child has exited and closed the terminal,
    // ends the wait with false.
    if (n <= 0) return false;
    seen->append(buffer, static_cast<size_t>(n));
  }
  size_t at = seen->find(text, *from);
  if (at == std::string::npos) return false;
  *from = at + text.size();
  return true;
}

TEST(MessageBox, OnATerminalThePersonIsAsked) {
  int master;
  // forkpty gives the child a terminal as standard input, so AskTerminal prompts instead of
  // returning 0.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child runs this test binary again with NVTEST_CHILD naming show_boxes.
    setenv("NVTEST_CHILD", "show_boxes", 1);
    std::string self = nvtest::BinDir() + "/platform_msgbox_test";
    execl(self.c_str(), self.c_str(), "0x1134:Nivoras Monitor", "0x131:Nivoras Uninstall", "0x4:plain", nullptr);
    // Reached only if execl fails.
    _exit(127);
  }
  std::string seen;
  size_t at = 0;
  ASSERT_TRUE(ReadUntil(master, "> ", &seen, &at));
  EXPECT_NE(seen.find("== Nivoras Monitor == (warning)"), std::string::npos) << seen;
  EXPECT_NE(seen.find("1) Yes  2) No"), std::string::npos) << seen;
  // 0x1134 has MB_DEFBUTTON2, so Enter means No.
  EXPECT_NE(seen.find("[Enter = No]"), std::string::npos) << seen;
  ASSERT_EQ(write(master, "yes\n", 4), 4);
  // The terminal echoes "yes" with CRLF, and the child's "6\n" also comes out as "6\r\n".
  ASSERT_TRUE(ReadUntil(master, "\r\n6\r\n", &seen, &at)) << seen;  // echo, then the answer
  ASSERT_TRUE(ReadUntil(master, "Nivoras Uninstall", &seen, &at));
  ASSERT_TRUE(ReadUntil(master, "> ", &seen, &at));
  ASSERT_EQ(write(master, "maybe\n", 6), 6);  // not a button: asked again
  ASSERT_TRUE(ReadUntil(master, "> ", &seen, &at));
  ASSERT_EQ(write(master, "1\n", 2), 2);
  ASSERT_TRUE(ReadUntil(master, "\r\n1\r\n", &seen, &at)) << seen;
  ASSERT_TRUE(ReadUntil(master, "plain", &seen, &at));
  ASSERT_TRUE(ReadUntil(master, "> ", &seen, &at));
  ASSERT_EQ(write(master, "\n", 1), 1);  // Enter: the default, Yes
  ASSERT_TRUE(ReadUntil(master, "\r\n6\r\ndone", &seen, &at)) << seen;
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
