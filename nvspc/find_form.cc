/*
 * Runs the search dialog. The opener sets the browser and folder; Initialize then acquires the
 * folder's database and copies the folder's identifier bytes, and Create builds the controls and
 * hooks Find to FindClick. state_ carries the walk position from one press to the next:
 * kStartOver, one of the two positioned states, or an error from the walk. A match becomes an
 * absolute list of the folder's bytes plus a note item, which is handed to the browser to open
 * that note's view.
 */
#include "find_form.h"

#include <algorithm>
#include <cstring>

#include "databases.h"
#include "forms/button.h"
#include "forms/check_box.h"
#include "forms/label.h"
#include "item_ids.h"
#include "shell_folder.h"
#include "win32/msgbox.h"

namespace nvspc {
namespace {

// Walk states beyond the walk's own results.
constexpr int32_t kStartOver = -3;  // the next press starts from the first note
constexpr int32_t kUntested = 0;    // positioned on a note not yet tested
constexpr int32_t kTested = 1;      // positioned on a note already tested

forms::FormDesign FindDesign() {
  forms::FormDesign d;
  d.name = "frmFind";
  d.client_width = 386;
  d.client_height = 114;
  d.border = forms::TBorderStyle::bsDialog;
  d.stay_on_top = true;
  d.position = forms::TPosition::poDesktopCenter;
  d.active_control = "txtSearch";
  forms::ControlDesign search{"txtSearch", forms::ControlKind::kEdit, "", 8, 9, 249, 21};
  forms::ControlDesign find{"btnFind", forms::ControlKind::kButton, "&Find", 266, 8, 75, 25};
  find.default_button = true;
  forms::ControlDesign match_case{"ckbCase", forms::ControlKind::kCheckBox,
                                  "Case Sensitive Search", 16, 47, 140, 17};
  forms::ControlDesign status{"lblStatus", forms::ControlKind::kLabel, "", 15, 78, 0, 13};
  status.auto_size = true;
  d.controls = {search, find, match_case, status};
  return d;
}

// Lower case for the letters A to Z only; other bytes compare as they are.
void AsciiLower(std::string* text) {
  for (char& c : *text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

}  // namespace

TfrmFind::TfrmFind() : TForm(FindDesign()) {
  // Without an allocator, have_ids_ never becomes true, and every match then ends in "Out of
  // Memory".
  if (FAILED(SHGetMalloc(&malloc_))) malloc_ = nullptr;
}

TfrmFind::~TfrmFind() {
  if (malloc_ != nullptr) malloc_->Release();
  // ReleaseDatabase ignores null and the main database, so this is correct whichever root was
  // searched.
  ReleaseDatabase(db_);
  if (browser_ != nullptr) browser_->Release();
  if (folder_ != nullptr) folder_->Release();
}

bool TfrmFind::Create() {
  // caFree makes closing the window destroy the form itself.
  on_close = [](forms::TCloseAction& action) { action = forms::TCloseAction::caFree; };
  if (!Build(nullptr)) return false;
  Get<forms::TButton>("btnFind")->on_click = [this] { FindClick(); };
  return true;
}

// AddRef comes before Release, so passing the pointer already held keeps it alive.
void TfrmFind::SetBrowser(IShellBrowser* browser) {
  if (browser != nullptr) browser->AddRef();
  if (browser_ != nullptr) browser_->Release();
  browser_ = browser;
}

void TfrmFind::SetFolder(TShellFolderImpl* folder) {
  // Held: the form outlives the view that opened it.
  if (folder != nullptr) folder->AddRef();
  if (folder_ != nullptr) folder_->Release();
  folder_ = folder;
}

void TfrmFind::Initialize() {
  if (folder_ == nullptr) return;
  SetCaption("Search " + folder_->Name());
  if (db_ == nullptr) {
    db_ = AcquireDatabase(folder_->Root());
    // The walk is armed only when a database opened; otherwise state_ keeps its initial value.
    if (db_ != nullptr) state_ = kStartOver;
  }
  if (!have_ids_) {
    ids_ = folder_->AbsoluteItem();
    ids_.insert(ids_.end(), folder_->RelativeList().begin(), folder_->RelativeList().end());
    // Copied once; the flag stays false when there is no allocator, so the copy is redone on the
    // next call.
    have_ids_ = malloc_ != nullptr;
  }
}

void TfrmFind::FindClick() {
  auto* status = Get<forms::TLabel>("lblStatus");
  status->SetCaption("Searching....");
  if (state_ == kStartOver) {
    state_ = SafeFindFirst(db_);
    // FindFirst's positioned result 1 becomes kUntested. Its -3 is kStartOver, so an empty
    // database leaves the loop unentered and the next press tries again.
    if (state_ == 1) state_ = kUntested;
  }
  bool found = false;
  while ((state_ == kUntested || state_ == kTested) && !found) {
    std::string search = Get<forms::TControl>("txtSearch")->Text();
    // kTested equals the walk's positioned result 1, so a successful FindNext lands straight back
    // on kTested, while its -3 equals kStartOver, which both reports the end and rewinds the next
    // press.
    if (state_ == kTested) state_ = SafeFindNext(db_);
    if (state_ == kStartOver) {
      status->SetCaption("No Notes Found");
      return;
    }
    if (state_ == kUntested) state_ = kTested;
    if (state_ != kTested) return;  // a database error: the status stays
    std::string note = SafeCurrentNote(db_);
    if (!Get<forms::TCheckBox>("ckbCase")->Checked()) {
      AsciiLower(&note);
      // Both sides are lowered again on each note, because search is reread from the box each
      // round.
      AsciiLower(&search);
    }
    // An empty search text is found at position 0 of every note, so each press then opens the next
    // note.
    if (note.find(search) == std::string::npos) continue;
    found = true;
    if (!have_ids_) {
      MessageBoxA(nullptr, "Out of Memory", "FindForm", MB_OK);
      return;
    }
    OpenFound(SafeKey(db_));
  }
}

void TfrmFind::OpenFound(const std::string& key) {
  key_ = key;
  const std::string& root = folder_->Root();
  // A drive's own keys begin with "\", which the root already ends with.
  std::string path = root.empty() ? key : root + (key.empty() ? "" : key.substr(1));
  auto* status = Get<forms::TLabel>("lblStatus");
  status->SetCaption(key);
  // The status already shows the key, but no view is opened for it.
  if (path.size() >= kPathField) {
    // It would not fit the item: a cut path would name another note.
    return;
  }
  std::vector<uint8_t> list = ids_;
  std::vector<uint8_t> item = NoteItemBytes(path, root, false);
  list.insert(list.end(), item.begin(), item.end());
  // Ends the list after the note item; the buffer adds two more zero bytes.
  list.insert(list.end(), {0, 0});
  auto* buffer = static_cast<uint8_t*>(malloc_->Alloc(list.size() + 2));
  if (buffer == nullptr) {
    MessageBoxA(nullptr, "Out of Memory", "FindForm", MB_OK);
    return;
  }
  memset(buffer, 0, list.size() + 2);
  memcpy(buffer, list.data(), list.size());
  if (browser_ != nullptr) {
    browser_->BrowseObject(reinterpret_cast<PCUIDLIST_RELATIVE>(buffer), SBSP_DEFBROWSER | SBSP_ABSOLUTE);
  }
  // The buffer is freed as soon as BrowseObject returns, so the browser must copy the list during
  // the call.
  malloc_->Free(buffer);
}

}  // namespace nvspc
