// A POSIX pipe for tests whose ends close with the guard (or earlier, by hand).
//   testing_vesk::Pipe p;  base::FdReader reader(p.read);  ...  p.CloseWrite();
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

namespace testing_vesk {

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read = fds[0];
    write = fds[1];
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void CloseWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

}  // namespace testing_vesk
