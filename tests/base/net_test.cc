#include "base/net.h"

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace {

using testing_vesk::ErrorIs;

// Brackets are stripped but a zone suffix such as "%lo" stays part of the host. A missing host or
// missing port gives an empty string, not an error.
TEST(SplitHostPort, SplitsAsGoDoes) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  } cases[] = {
      {"127.0.0.1:7878", "127.0.0.1", "7878"},
      {"localhost:1", "localhost", "1"},
      {"[::1]:80", "::1", "80"},
      {"[fe80::1%lo]:80", "fe80::1%lo", "80"},
      {":7878", "", "7878"},
      {"host:", "host", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = base::SplitHostPort(c.in);
    // The error text is printed so an unexpected failure shows its reason.
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->first, c.host);
    EXPECT_EQ(got->second, c.port);
  }
}

// Each error repeats the input verbatim. For "[::1]80:" the character after "]" must be ':', so
// the port is reported missing.
TEST(SplitHostPort, ExplainsBadAddresses) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"7878", "address 7878: missing port in address"},
      {"", "address : missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]80:", "address [::1]80:: missing port in address"},
      {"[::1]:80:1", "address [::1]:80:1: too many colons in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"ab]:80", "address ab]:80: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_THAT(base::SplitHostPort(c.in), ErrorIs(c.error));
  }
}

// Names, short forms like "127.1", leading zeros, brackets and surrounding whitespace are all
// refused even when they would reach the loopback interface.
TEST(IsLoopbackIP, OnlyLoopbackAddressLiterals) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},   {"127.0.0.2", true},        {"127.255.255.254", true},
      {"::1", true},         {"0:0:0:0:0:0:0:1", true},  {"::ffff:127.0.0.1", true},
      {"128.0.0.1", false},  {"0.0.0.0", false},         {"::", false},
      {"10.0.0.1", false},   {"localhost", false},       {"127.1", false},
      {"0127.0.0.1", false}, {"[::1]", false},           {"", false},
      {"127.0.0.1 ", false}, {"::ffff:10.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(base::IsLoopbackIP(c.host), c.loopback);
  }
}

}  // namespace
