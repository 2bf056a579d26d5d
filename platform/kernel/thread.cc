// Threads: CreateThread on std::thread, the thread handle as a waitable
// object signalled at the end, exit codes, suspension before the start, and
// QueueUserAPC.
#include <atomic>
#include <thread>

#include "sync_internal.h"

namespace nvplat {
namespace {

// Thrown by ExitThread inside a thread that CreateThread started; caught by
// the thread's own frame, which then ends the thread with that code.
struct ThreadExit {
  DWORD code;
};

thread_local bool t_started_by_layer = false;

class ThreadObject : public Waitable {
 public:
  DWORD TryTake(uint64_t) override { return done ? WAIT_OBJECT_0 : kNotSignalled; }

  // All fields under WaitLock().
  DWORD id = 0;
  bool started = false;
  bool done = false;
  DWORD exit_code = STILL_ACTIVE;
  DWORD suspend_count = 0;
};

void ThreadMain(std::shared_ptr<ThreadObject> self, LPTHREAD_START_ROUTINE start,
                LPVOID parameter) {
  t_started_by_layer = true;
  const DWORD id = CurrentThreadId();
  {
    std::unique_lock<std::mutex> lock(WaitLock());
    self->id = id;
    self->started = true;
    NotifyWaiters();
    WaitCondition().wait(lock, [&] { return self->suspend_count == 0; });
  }
  DWORD code;
  try {
    code = start(parameter);
  } catch (const ThreadExit& exit) {
    code = exit.code;
  }
  AbandonMutexesOf(id);
  {
    std::lock_guard<std::mutex> lock(WaitLock());
    DropCompletions(id);
    self->exit_code = code;
    self->done = true;
  }
  NotifyWaiters();
}

}  // namespace
}  // namespace nvplat

using nvplat::ThreadObject;

extern "C" {

HANDLE CreateThread(LPSECURITY_ATTRIBUTES /*security*/, SIZE_T /*stack_size*/,
                    LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                    LPDWORD thread_id) {
  if (start == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto object = std::make_shared<ThreadObject>();
  object->suspend_count = (flags & CREATE_SUSPENDED) ? 1 : 0;
  try {
    std::thread(nvplat::ThreadMain, object, start, parameter).detach();
  } catch (const std::system_error&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  {
    // The id is known once the thread runs.
    std::unique_lock<std::mutex> lock(nvplat::WaitLock());
    nvplat::WaitCondition().wait(lock, [&] { return object->started; });
    if (thread_id) *thread_id = object->id;
  }
  return nvplat::InsertHandle(std::move(object));
}

DWORD GetCurrentThreadId() { return nvplat::CurrentThreadId(); }

DWORD GetCurrentProcessId() { return DWORD(getpid()); }

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code) {
  auto object = nvplat::LookupHandleAs<ThreadObject>(thread);
  if (!object || exit_code == nullptr) {
    if (object) SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(nvplat::WaitLock());
  *exit_code = object->exit_code;
  return TRUE;
}

DWORD ResumeThread(HANDLE thread) {
  auto object = nvplat::LookupHandleAs<ThreadObject>(thread);
  if (!object) return DWORD(-1);
  DWORD previous;
  {
    std::lock_guard<std::mutex> lock(nvplat::WaitLock());
    previous = object->suspend_count;
    if (object->suspend_count > 0) --object->suspend_count;
  }
  nvplat::NotifyWaiters();
  return previous;
}

void ExitThread(DWORD exit_code) {
  if (nvplat::t_started_by_layer) throw nvplat::ThreadExit{exit_code};
  // A thread the layer did not start (the main thread, a std::thread): end
  // it the host's way; its mutexes are given up first.
  nvplat::AbandonMutexesOf(nvplat::CurrentThreadId());
  pthread_exit(nullptr);
}

DWORD QueueUserAPC(PAPCFUNC routine, HANDLE thread, ULONG_PTR parameter) {
  auto object = nvplat::LookupHandleAs<ThreadObject>(thread);
  if (!object || routine == nullptr) {
    if (object) SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DWORD id;
  {
    std::lock_guard<std::mutex> lock(nvplat::WaitLock());
    if (object->done) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    id = object->id;
  }
  return nvplat::QueueCompletion(id, [routine, parameter] { routine(parameter); }) ? 1 : 0;
}

}  // extern "C"
