// Line reading and whole writes on a C runtime descriptor on Windows. Anonymous pipes cannot be
// waited on, so a read waits by asking the pipe how much it holds, in slices that grow from 1 to
// 20 ms, and stops as soon as the context ends; a console or a file is read as it comes.
#include <winsock2.h>

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "base/errno_text.h"
#include "base/fd_stream.h"
#include "base/win_internal.h"

namespace base {
namespace {

constexpr DWORD kChunk = 64 * 1024;

HANDLE OsHandle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// Set when a context ends, to cut a wait short.
class Waker {
 public:
  explicit Waker(const Context& ctx) : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!event_.valid()) return;
    reg_ = ctx.OnCancel([h = event_.get()] { SetEvent(h); });
  }
  // Sleeps `ms` or until the context ends.
  void Sleep(DWORD ms) const {
    if (event_.valid()) {
      WaitForSingleObject(event_.get(), ms);
    } else {
      ::Sleep(ms);
    }
  }

 private:
  win::Handle event_;
  CancelRegistration reg_;  // dropped first, so the callback never sees a closed handle
};

// How a pipe stands: bytes to read, the other end gone, or neither yet.
enum class PipeState { kData, kGone, kEmpty, kUnknown };

PipeState PeekPipe(HANDLE h) {
  DWORD avail = 0;
  if (PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) {
    return avail > 0 ? PipeState::kData : PipeState::kEmpty;
  }
  const DWORD err = GetLastError();
  if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_NO_DATA) {
    return PipeState::kGone;
  }
  return PipeState::kUnknown;
}

// Polls `ready` in growing slices until it holds or `ctx` ends.
template <typename Ready>
Result<void> Poll(const Context& ctx, Ready ready) {
  Waker waker(ctx);
  DWORD slice = 1;
  for (;;) {
    RETURN_IF_ERROR(ctx.Check());
    if (ready()) return Ok();
    waker.Sleep(slice);
    slice = std::min<DWORD>(slice * 2, 20);
  }
}

}  // namespace

Result<void> FdReader::Fill(const Context& ctx) {
  HANDLE h = OsHandle(fd_);
  if (h == INVALID_HANDLE_VALUE) return Error("read: " + ErrnoText(EBADF));
  if (GetFileType(h) == FILE_TYPE_PIPE) {
    RETURN_IF_ERROR(Poll(ctx, [h] { return PeekPipe(h) != PipeState::kEmpty; }));
  } else {
    RETURN_IF_ERROR(ctx.Check());
  }
  char chunk[kChunk];
  DWORD n = 0;
  if (!ReadFile(h, chunk, sizeof chunk, &n, nullptr)) {
    const DWORD err = GetLastError();
    if (err != ERROR_BROKEN_PIPE && err != ERROR_HANDLE_EOF) {
      return Error("read: " + ErrnoText(win::ErrnoFromSystem(err)));
    }
    n = 0;
  }
  if (n == 0) {
    eof_ = true;
    return Ok();
  }
  buf_.append(chunk, n);
  return Ok();
}

Result<void> WriteFd(const Context& ctx, int fd, std::string_view data) {
  HANDLE h = OsHandle(fd);
  if (h == INVALID_HANDLE_VALUE) return Error("write: " + ErrnoText(EBADF));
  while (!data.empty()) {
    RETURN_IF_ERROR(ctx.Check());
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), kChunk));
    if (!WriteFile(h, data.data(), want, &n, nullptr)) {
      return Error("write: " + ErrnoText(win::LastErrno()));
    }
    data.remove_prefix(n);
  }
  return Ok();
}

Result<void> WaitHangup(const Context& ctx, int fd) {
  HANDLE h = OsHandle(fd);
  if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_PIPE) {
    return Poll(ctx, [] { return false; });
  }
  return Poll(ctx, [h] {
    switch (PeekPipe(h)) {
      case PipeState::kGone:
        return true;
      case PipeState::kUnknown: {
        // The writing end of an anonymous pipe may not peek; an empty write tells instead.
        DWORD n = 0;
        if (WriteFile(h, "", 0, &n, nullptr)) return false;
        const DWORD err = GetLastError();
        return err == ERROR_BROKEN_PIPE || err == ERROR_NO_DATA;
      }
      default:
        return false;
    }
  });
}

}  // namespace base
