// user.xdg.comment through an item opened with O_PATH | O_NOFOLLOW.
//
// The *xattr calls have no descriptor form for O_PATH descriptors
// (fsetxattr answers EBADF), and opening the item for reading would open
// devices and FIFOs a name may have been swapped for. So the item is opened
// as a path only, checked with fstat, and its attribute reached through
// /proc/self/fd/N, which names exactly that inode. Without /proc the l*xattr
// calls on the name are used: they never follow a final link either.
#include "nvplat/item_comment.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "nvplat/machine.h"

namespace nvplat {
namespace {

// The item opened as a path only, or why not.
class OpenItem {
 public:
  explicit OpenItem(const std::string& drive_path) {
    auto host = DriveToHost(drive_path);
    if (!host) {
      result_ = CommentResult::kNoItem;
      return;
    }
    host_ = *host;
    fd_ = open(host_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0) {
      result_ = errno == ENOENT || errno == ENOTDIR ? CommentResult::kNoItem : CommentResult::kFailed;
      return;
    }
    if (!(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) || st.st_uid != geteuid()) {
      result_ = CommentResult::kNotEligible;
      return;
    }
    proc_ = "/proc/self/fd/" + std::to_string(fd_);
    if (access(proc_.c_str(), F_OK) != 0) proc_.clear();
  }
  ~OpenItem() {
    if (fd_ >= 0) close(fd_);
  }
  OpenItem(const OpenItem&) = delete;
  OpenItem& operator=(const OpenItem&) = delete;

  // kDone when the item may be used.
  CommentResult result() const { return result_; }

  ssize_t Get(std::string* value) const {
    for (;;) {
      ssize_t size = proc_.empty() ? lgetxattr(host_.c_str(), kItemCommentAttribute, nullptr, 0)
                                   : getxattr(proc_.c_str(), kItemCommentAttribute, nullptr, 0);
      if (size < 0) return size;
      std::vector<char> buffer(static_cast<size_t>(size) + 1);
      ssize_t got = proc_.empty()
                        ? lgetxattr(host_.c_str(), kItemCommentAttribute, buffer.data(), buffer.size())
                        : getxattr(proc_.c_str(), kItemCommentAttribute, buffer.data(), buffer.size());
      if (got < 0 && errno == ERANGE) continue;  // grew in between
      if (got >= 0) value->assign(buffer.data(), static_cast<size_t>(got));
      return got;
    }
  }
  int Set(const std::string& value) const {
    return proc_.empty() ? lsetxattr(host_.c_str(), kItemCommentAttribute, value.data(),
                                     value.size(), 0)
                         : setxattr(proc_.c_str(), kItemCommentAttribute, value.data(),
                                    value.size(), 0);
  }
  int Remove() const {
    return proc_.empty() ? lremovexattr(host_.c_str(), kItemCommentAttribute)
                         : removexattr(proc_.c_str(), kItemCommentAttribute);
  }

 private:
  CommentResult result_ = CommentResult::kDone;
  std::string host_;
  std::string proc_;
  int fd_ = -1;
};

CommentResult FromErrno(int error) {
  switch (error) {
    case ENODATA: return CommentResult::kAbsent;
    case ENOTSUP: return CommentResult::kUnsupported;
    case E2BIG:
    case ENOSPC:
    case ERANGE: return CommentResult::kTooLong;
    case ENOENT: return CommentResult::kNoItem;
    default: return CommentResult::kFailed;
  }
}

}  // namespace

const char* CommentResultText(CommentResult result) {
  switch (result) {
    case CommentResult::kDone: return "done";
    case CommentResult::kAbsent: return "the item has no comment";
    case CommentResult::kNoItem: return "no such item";
    case CommentResult::kNotEligible:
      return "not a file or folder of yours (links and other users' items are left alone)";
    case CommentResult::kUnsupported: return "the file system keeps no user attributes";
    case CommentResult::kTooLong: return "the note is over the file system's size limit for it";
    case CommentResult::kFailed: break;
  }
  return "the attribute could not be changed";
}

CommentResult ReadItemComment(const std::string& drive_path, std::string* value) {
  OpenItem item(drive_path);
  if (item.result() != CommentResult::kDone) return item.result();
  return item.Get(value) < 0 ? FromErrno(errno) : CommentResult::kDone;
}

CommentResult WriteItemComment(const std::string& drive_path, const std::string& value) {
  OpenItem item(drive_path);
  if (item.result() != CommentResult::kDone) return item.result();
  std::string current;
  if (item.Get(&current) >= 0 && current == value) return CommentResult::kDone;
  if (item.Set(value) == 0) return CommentResult::kDone;
  return FromErrno(errno);
}

CommentResult RemoveItemComment(const std::string& drive_path, const std::string& expected) {
  OpenItem item(drive_path);
  if (item.result() != CommentResult::kDone) return item.result();
  std::string current;
  if (item.Get(&current) < 0) {
    CommentResult r = FromErrno(errno);
    return r == CommentResult::kAbsent ? CommentResult::kDone : r;
  }
  if (current != expected) return CommentResult::kDone;
  if (item.Remove() == 0 || errno == ENODATA) return CommentResult::kDone;
  return FromErrno(errno);
}

}  // namespace nvplat
