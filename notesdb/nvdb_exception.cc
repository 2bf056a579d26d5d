/*
 * Maps each exception kind to a printf format and builds the exception's message text from it. The
 * constructor finds the kind by a linear scan of kFormats and copies the detail into a bounded
 * buffer. It then formats the title, the error number and the detail. Registry kinds also append
 * the detail's last line as the key or value name. ExceptionFormat reads the same table, and
 * ShowNotesError shows a built text in a message box.
 */
#include "notesdb/nvdb_exception.h"

#include <cstdio>
#include <cstring>

namespace nvnotes {
namespace {

// One table row: a kind, its format with %i for the error and %s for the detail, and whether a
// second %s follows.
struct KindFormat {
  int32_t kind;
  const char* format;
  bool registry;  // ends in a second text placeholder
};

using Kind = QORNVDBException;

constexpr KindFormat kFormats[] = {
    {Kind::kCreatingDatabase, "Error Creating Nivoras Database:\nError %i\n%s", false},
    {Kind::kCreatingIndex, "Error Creating Index for the Nivoras Database:\nError %i\n%s", false},
    {Kind::kInvalidPath,
     "Invalid Path Specified for the Nivoras Database:\nError %i\nPath: %s", false},
    {Kind::kOpeningDatabase, "Error Opening Nivoras Database:\nError %i\n%s", false},
    {Kind::kClosingDatabase, "Error Closing Nivoras Database:\nError %i\n%s", false},
    {Kind::kSelectingIndex, "Error Selecting Index for the Nivoras Database:\nError %i\n%s", false},
    {Kind::kSettingSearchField,
     "Error Setting Search Field for the Nivoras Database:\nError %i\n%s", false},
    {Kind::kSearching, "Error Searching the Nivoras Database:\nError %i\n%s", false},
    {Kind::kLockingDatabase, "Error Locking Nivoras Database:\nError %i\n%s", false},
    {Kind::kCopyingDatabase, "Error Copying Nivoras Database:\nError %i\n%s", false},
    {Kind::kUnlockingDatabase, "Error Unlocking Nivoras Database:\nError %i\n%s", false},
    {Kind::kReindexing, "Error Reindexing Nivoras Database:\nError %i\n%s", false},
    {Kind::kFindingFirstRecord,
     "Error Finding First Record in the Nivoras Database:\nError %i\n%s", false},
    {Kind::kFindingNextRecord,
     "Error Finding Next Record in the Nivoras Database:\nError %i\n%s", false},
    {Kind::kLockingRecord, "Error Locking Record in the Nivoras Database:\nError %i\n%s", false},
    {Kind::kUnlockingRecord,
     "Error Unlocking Record in the Nivoras Database:\nError %i\n%s", false},
    {Kind::kModifyingRecord,
     "Error Modifying Record in the Nivoras Database:\nError %i\n%s", false},
    {Kind::kDeletingRecord, "Error Deleting Record in the Nivoras Database:\nError %i\n%s", false},
    {Kind::kGettingRecord, "Error Getting Record from the Nivoras Database:\nError %i\n%s", false},
    {Kind::kOpeningRegistryKey, "Error Opening Registry Key:\nError %i\n%s\nKey: %s", true},
    {Kind::kQueryingRegistryValue, "Error Querying Registry Value:\nError %i\n%s\nValue: %s", true},
    {Kind::kCreatingRegistry, "Error Creating Registry:\nError %i\n%s\nKey: %s", true},
};

// Kinds missing from kFormats give nullptr, which ExceptionFormat returns as is and the
// constructor treats as an unknown kind.
const KindFormat* FindKind(int32_t kind) {
  for (const KindFormat& f : kFormats) {
    if (f.kind == kind) return &f;
  }
  return nullptr;
}

}  // namespace

const char* ExceptionFormat(int32_t kind) {
  const KindFormat* f = FindKind(kind);
  return f ? f->format : nullptr;
}

}  // namespace nvnotes

QORNVDBException::QORNVDBException(int32_t kind_in, int32_t error_in, const char* detail_in)
    : kind(kind_in), error(error_in) {
  // Set first, so an unknown kind returns with an empty text.
  text[0] = '\0';
  const nvnotes::KindFormat* f = nvnotes::FindKind(kind_in);
  if (f == nullptr) return;
  char detail[kDetailSize];
  // The copy caps the detail at kDetailSize - 1 characters and turns a null detail into an empty
  // one, so the %s below reads only this bounded buffer.
  snprintf(detail, sizeof detail, "%s", detail_in ? detail_in : "");
  // The % directives are the kind's own format; snprintf cuts at the field.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (f->registry) {
    // The second %s gets the text after the last newline. For "NVMon: Access is
    // denied\nHKEY_...\\Configuration" that is the key path. A detail with no newline is used
    // whole.
    const char* last_line = strrchr(detail, '\n');
    last_line = last_line ? last_line + 1 : detail;
    snprintf(text, sizeof text, f->format, static_cast<int>(error_in), detail, last_line);
  } else {
    snprintf(text, sizeof text, f->format, static_cast<int>(error_in), detail);
  }
#pragma GCC diagnostic pop
}

#include "win32/msgbox.h"

namespace nvnotes {

void ShowNotesError(const QORNVDBException& error, const char* caption) {
  MessageBoxA(nullptr, error.text, caption, MB_OK);
}

}  // namespace nvnotes
