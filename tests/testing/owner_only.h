// Checks of owner-only files and folders (modes 0600 and 0700) skip where the system cannot keep
// such access, with one line that says so. Wine keeps no access lists on files, so every file
// reads back as 0666 and every folder as 0777 there; Windows and POSIX systems keep them.
//   SKIP_WITHOUT_OWNER_ONLY_FILES();
//   EXPECT_EQ(base::Stat(path)->mode, 0600u);
// GTEST_SKIP ends the test where it stands: put the checks of modes last, after the rest.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace testing_vesk {

// False under Wine, which runs Windows programs without the access lists owner-only files need;
// asked once.
inline bool OwnerOnlyFilesKept() {
#ifdef _WIN32
  static const bool kept = [] {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr;
  }();
  return kept;
#else
  return true;
#endif
}

inline constexpr const char* kNoOwnerOnlyFiles =
    "owner-only files are not kept here (Wine keeps no access lists); Windows and POSIX keep them";

}  // namespace testing_vesk

#define SKIP_WITHOUT_OWNER_ONLY_FILES()                                                           \
  do {                                                                                            \
    if (!::testing_vesk::OwnerOnlyFilesKept()) GTEST_SKIP() << ::testing_vesk::kNoOwnerOnlyFiles; \
  } while (0)
