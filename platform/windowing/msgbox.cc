// Message boxes without a screen (the order of answers is in win32/msgbox.h).
#include "win32/msgbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "posix/fd.h"
#include "win32/debug.h"

namespace nvplat {
namespace {

// Links a dialog result id to the word shown in prompts and logs, which is also the word accepted
// as a typed or listed answer.
struct Button {
  int id;
  const char* name;
};

const Button kButtons[] = {{IDOK, "OK"},         {IDCANCEL, "Cancel"}, {IDABORT, "Abort"},
                           {IDRETRY, "Retry"},   {IDIGNORE, "Ignore"}, {IDYES, "Yes"},
                           {IDNO, "No"}};

// Searches kButtons in order and gives "?" for an id that is not in it, such as 0.
const char* ButtonName(int id) {
  for (const Button& b : kButtons) {
    if (b.id == id) return b.name;
  }
  return "?";
}

// Only the MB_TYPEMASK bits pick the set; icon, default-button and modality bits are ignored here.
// The order of the vector gives the numbers 1..n offered on the terminal and the index that
// MB_DEFBUTTONn selects. An unknown set gives false, which MessageBoxA reports as
// ERROR_INVALID_PARAMETER.
bool ButtonsOf(UINT type, std::vector<int>* buttons) {
  switch (type & MB_TYPEMASK) {
    case MB_OK: *buttons = {IDOK}; return true;
    case MB_OKCANCEL: *buttons = {IDOK, IDCANCEL}; return true;
    case MB_ABORTRETRYIGNORE: *buttons = {IDABORT, IDRETRY, IDIGNORE}; return true;
    case MB_YESNOCANCEL: *buttons = {IDYES, IDNO, IDCANCEL}; return true;
    case MB_YESNO: *buttons = {IDYES, IDNO}; return true;
    case MB_RETRYCANCEL: *buttons = {IDRETRY, IDCANCEL}; return true;
    default: return false;
  }
}

// Gives nullptr when no icon bits are set, and the terminal heading then has no "(...)" part.
const char* IconWord(UINT type) {
  switch (type & MB_ICONMASK) {
    case MB_ICONHAND: return "error";
    case MB_ICONQUESTION: return "question";
    case MB_ICONEXCLAMATION: return "warning";
    case MB_ICONASTERISK: return "information";
    default: return nullptr;
  }
}

// Compares case-insensitively over the whole length: "yes" matches "Yes", but "Ye" and "Yess" do
// not. The loop runs to b's terminator, and the final check rejects any extra characters left in
// a.
bool SameWord(const std::string& a, const char* b) {
  size_t n = 0;
  for (; b[n] != '\0'; ++n) {
    if (n >= a.size() || tolower(static_cast<unsigned char>(a[n])) != tolower(static_cast<unsigned char>(b[n]))) {
      return false;
    }
  }
  return n == a.size();
}

// A typed or listed answer, if it names (or numbers) one of the buttons.
int Parse(const std::string& word, const std::vector<int>& buttons) {
  // A word matches a button by its name or by its 1-based position. For MB_YESNO, both "no" and
  // "2" give IDNO. Anything else gives 0, which callers treat as no answer.
  for (size_t i = 0; i < buttons.size(); ++i) {
    if (SameWord(word, ButtonName(buttons[i])) || word == std::to_string(i + 1)) return buttons[i];
  }
  return 0;
}

// Shared by every thread; mu guards the responder and the position in the answer list.
struct BoxState {
  std::mutex mu;
  MessageBoxResponder responder;
  // The environment list is read once, on the first box that has no responder, so later changes to
  // the variable are not seen.
  bool answers_read = false;
  std::vector<std::string> answers;  // from NIVORAS_MESSAGEBOX_ANSWERS
  // Each box without a responder uses up one listed entry, even when that entry names none of its
  // buttons.
  size_t next_answer = 0;
};

// Never deleted, so it outlives static destructors.
BoxState& State() {
  static BoxState* state = new BoxState;
  return *state;
}

// The write result is ignored, so a failed write does not stop the prompt.
void WriteAll(int fd, const std::string& text) { nvplat::WriteFull(fd, text.data(), text.size()); }

// Asks on the terminal; 0 when no answer could be had.
int AskTerminal(const MessageBoxRequest& box, const std::vector<int>& buttons) {
  // With a pipe or file on standard input this returns 0 at once and the caller takes the default.
  // Otherwise the prompt and the reply both go through /dev/tty.
  if (!isatty(STDIN_FILENO)) return 0;
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return 0;
  // For caption "T", style 0x1134 (Yes/No, warning, second default) and text "Go?", the prompt
  // reads "== T == (warning)", then "Go?", then "  1) Yes  2) No   [Enter = No]" and "> ".
  std::string prompt = "\n== " + box.caption + " ==";
  if (const char* icon = IconWord(box.type)) prompt += " (" + std::string(icon) + ")";
  prompt += "\n" + box.text + "\n";
  for (size_t i = 0; i < buttons.size(); ++i) {
    prompt += "  " + std::to_string(i + 1) + ") " + ButtonName(buttons[i]);
  }
  prompt += std::string("   [Enter = ") + ButtonName(box.default_answer) + "]\n> ";
  int answer = 0;
  // There are at most five tries; every try after the first shows only a short hint. If all five
  // fail, answer stays 0 and MessageBoxA uses the default.
  for (int tries = 0; tries < 5 && answer == 0; ++tries) {
    if (tries > 0) WriteAll(fd, "Type one of the buttons' numbers or names.\n> ");
    else WriteAll(fd, prompt);
    std::string line;
    char c;
    bool got = false;
    while (true) {
      // Reads one byte at a time, so nothing past the newline is taken from the terminal.
      if (nvplat::ReadFull(fd, &c, 1) != 1) break;
      got = true;
      if (c == '\n') break;
      line += c;
    }
    // Stops when no byte at all could be read. A last line without a newline is still parsed.
    if (!got) break;  // end of input: the default
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    while (!line.empty() && line.front() == ' ') line.erase(line.begin());
    // After trimming CR and spaces, an empty line (Enter alone) chooses the default button.
    answer = line.empty() ? box.default_answer : Parse(line, buttons);
  }
  close(fd);
  return answer;
}

}  // namespace

// The swap happens under mu. The old responder is returned so the caller can put it back, and an
// empty responder sends boxes back to the list or the terminal.
MessageBoxResponder SetMessageBoxResponder(MessageBoxResponder responder) {
  BoxState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  MessageBoxResponder old = std::move(s.responder);
  s.responder = std::move(responder);
  return old;
}

}  // namespace nvplat

// Works out the buttons and the default, then asks the responder, the listed answers or the
// terminal, in that order of preference. An unusable answer becomes the default, and one debug
// line records the result.
extern "C" int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  using namespace nvplat;
  std::vector<int> buttons;
  if (!ButtonsOf(type, &buttons)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  MessageBoxRequest box;
  box.owner = owner;
  box.text = text == nullptr ? "" : text;
  // A null caption shows as "Error" and null text as empty.
  box.caption = caption == nullptr ? "Error" : caption;
  box.type = type;
  // MB_DEFBUTTON2 selects index 1, MB_DEFBUTTON3 index 2, and anything else index 0. An index past
  // the set falls back to the first button, so MB_OK|MB_DEFBUTTON2 gives IDOK.
  size_t def = (type & MB_DEFMASK) == MB_DEFBUTTON2 ? 1 : (type & MB_DEFMASK) == MB_DEFBUTTON3 ? 2 : 0;
  box.default_answer = buttons[def < buttons.size() ? def : 0];

  BoxState& s = State();
  int answer = 0;
  const char* how = "default";
  // The lock stays held through the responder call and the terminal prompt, so boxes from several
  // threads are answered one after another. For the same reason, a responder must not call
  // MessageBoxA itself, because mu is already held.
  std::unique_lock<std::mutex> lock(s.mu);  // one box at a time, as on a screen
  if (s.responder) {
    MessageBoxResponder responder = s.responder;
    answer = responder(box);
    // A reply that is not one of this box's buttons counts as none. For example, IDIGNORE to a
    // Yes/No box with the second button as default becomes IDNO.
    if (std::find(buttons.begin(), buttons.end(), answer) == buttons.end()) answer = 0;
    how = "responder";
  } else {
    if (!s.answers_read) {
      s.answers_read = true;
      // Splits on commas and drops every space, so "yes, OK" becomes {"yes","OK"}. Empty items are
      // kept: "a,,b" gives three entries, and the empty one parses to 0, which takes the default.
      if (const char* list = getenv("NIVORAS_MESSAGEBOX_ANSWERS")) {
        std::string all(list), word;
        for (size_t i = 0; i <= all.size(); ++i) {
          if (i == all.size() || all[i] == ',') {
            s.answers.push_back(word);
            word.clear();
          } else if (all[i] != ' ') {
            word += all[i];
          }
        }
      }
    }
    // Once the list is used up, later boxes go to the terminal.
    if (s.next_answer < s.answers.size()) {
      answer = Parse(s.answers[s.next_answer++], buttons);
      how = "listed answer";
    } else {
      answer = AskTerminal(box, buttons);
      // how stays "default" when the terminal gave nothing.
      if (answer != 0) how = "terminal";
    }
  }
  if (answer == 0) answer = box.default_answer;
  // The lock is released before the log line is built and written.
  lock.unlock();
  char style[16];
  snprintf(style, sizeof style, "0x%x", type);
  // For example: MessageBox "T" (style 0x1134): Go? -> Yes (responder).
  std::string line = "MessageBox \"" + box.caption + "\" (style " + style + "): " + box.text + " -> " +
                     ButtonName(answer) + " (" + how + ")";
  OutputDebugStringA(line.c_str());
  return answer;
}
