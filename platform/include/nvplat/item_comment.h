// The comment of a file or folder as the host's desktops keep it: the
// extended attribute user.xdg.comment (UTF-8 text, no terminator), which
// file managers show as the item's comment and desktop search indexes.
//
// Every call takes a drive path (translated through the drive map) and
// touches only an item that is a regular file or a folder belonging to the
// calling user: a symbolic link is never followed, and another user's item is
// never read for import nor written. The item is opened once without
// following links and the attribute is reached through that open item, so a
// name swapped for a link between the check and the write still changes
// nothing else.
//
// Thread-safe; no state.
#pragma once

#include <string>

#include "win32/base.h"

NVPLAT_EXPORTS_BEGIN

namespace nvplat {

// The attribute's name.
inline constexpr char kItemCommentAttribute[] = "user.xdg.comment";

enum class CommentResult {
  kDone,         // read, written, removed (or nothing to do)
  kAbsent,       // read: the item has no comment
  kNoItem,       // no such item, or the path is on no drive
  kNotEligible,  // a link, not a file or folder, or another user's item
  kUnsupported,  // the file system keeps no user attributes
  kTooLong,      // write: the value is over the file system's limit for it
  kFailed,       // any other failure (errno-style text from CommentResultText)
};

// A short text for a result ("the value is over the file system's limit"),
// for messages.
const char* CommentResultText(CommentResult result);

// Reads the item's comment into *value (kDone) or says why there is none.
CommentResult ReadItemComment(const std::string& drive_path, std::string* value);
// Sets the item's comment to value. An item whose comment already equals
// value is left untouched (kDone).
CommentResult WriteItemComment(const std::string& drive_path, const std::string& value);
// Removes the item's comment when it equals `expected` (the text we wrote),
// so that a comment the user or another program put there instead stays.
// kDone also when there was nothing to remove.
CommentResult RemoveItemComment(const std::string& drive_path, const std::string& expected);

}  // namespace nvplat

NVPLAT_EXPORTS_END
