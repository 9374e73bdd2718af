// A fresh owner-only folder under the system's temporary folder for one test, removed with
// everything in it when the guard goes out of scope.
//   testing_vesk::TempDir dir;  std::string path = dir.Join("config.json");
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/fs.h"

namespace testing_vesk {

class TempDir {
 public:
  TempDir() {
    auto made = base::MakeTempDir("", "vesk-test-*");
    if (!made.ok()) {
      ADD_FAILURE() << "temporary folder: " << made.error().Text();
      return;
    }
    path_ = *made;
  }
  ~TempDir() {
    if (path_.empty()) return;
    // A test may have left read-only folders behind; open them up so removal works.
    base::Walk(path_, [](const base::WalkEntry& e) {
      if (e.info.is_dir) (void)base::Chmod(e.path, 0700);
      return base::WalkAction::kContinue;
    });
    auto removed = base::RemoveAll(path_);
    if (!removed.ok()) ADD_FAILURE() << "removing temporary folder: " << removed.error().Text();
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's path (no trailing slash).
  const std::string& path() const { return path_; }

  // `name` inside the folder.
  std::string Join(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace testing_vesk
