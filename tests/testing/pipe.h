// An anonymous pipe for tests, as two C runtime descriptors whose ends close with the guard (or
// earlier, by hand).
//   testing_vesk::Pipe p;  base::FdReader reader(p.read);  ...  p.CloseWrite();
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace testing_vesk {

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
#ifdef _WIN32
    EXPECT_EQ(::_pipe(fds, 64 * 1024, _O_BINARY | _O_NOINHERIT), 0);
#else
    EXPECT_EQ(::pipe(fds), 0);
#endif
    read = fds[0];
    write = fds[1];
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() { closeFd(read); }
  void CloseWrite() { closeFd(write); }

 private:
  static void closeFd(int& fd) {
#ifdef _WIN32
    if (fd >= 0) ::_close(fd);
#else
    if (fd >= 0) ::close(fd);
#endif
    fd = -1;
  }
};

}  // namespace testing_vesk
