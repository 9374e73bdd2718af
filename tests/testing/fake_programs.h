// The stand-in programs of tests/fakes (`hux`, `zum`, the coding agents, the ACP agent and
// `mcp-server`) set up for one test: a folder that drives the fake (see the comment at the top of
// each script for its files and modes) and a small wrapper program that runs the fake with that
// folder, so a test points a program path (or VESK_HUX, or PATH through `bin_dir()`) at the
// wrapper without changing its own environment.
//   testing_vesk::FakeProgram hux("hux");
//   hux.Write("windows.json", R"([{"id":"1","app":"Code","focused":true}])");
//   vesk::ctxsnap::HUX bridge(hux.path());
//   ... hux.Calls() == {{"window", "list", "--json"}}
// Needs VESK_SOURCE_DIR (ctest sets it) to find the scripts. On Windows the fake is the program
// tests/fakes/fake_program.cc built into VESK_BUILD_DIR, copied under the fake's name with a
// "<name>.dir" file beside it naming the driving folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "testing/temp_dir.h"

namespace testing_vesk {

class FakeProgram {
 public:
  // `name` is the script's name in tests/fakes, also the wrapper's name.
  explicit FakeProgram(std::string_view name) : name_(name) {
    dir_ = temp_.Join("state");
    bin_dir_ = temp_.Join("bin");
    Check(base::MakeDirs(dir_), "state folder");
    Check(base::MakeDirs(bin_dir_), "bin folder");
#ifdef _WIN32
    const char* build = std::getenv("VESK_BUILD_DIR");
    if (build == nullptr || *build == '\0') {
      ADD_FAILURE() << "VESK_BUILD_DIR is not set; run the tests through scripts/windows-test";
      return;
    }
    auto program = base::ReadFile(std::string(build) + "/tests/fakes/fake_program.exe");
    Check(program, "program");
    if (program.ok()) Check(base::WriteFileAtomic(path(), *program, 0700), "copy");
    Check(base::WriteFileAtomic(bin_dir_ + "/" + name_ + ".dir", dir_, 0600), "folder file");
#else
    const char* source = std::getenv("VESK_SOURCE_DIR");
    if (source == nullptr || *source == '\0') {
      ADD_FAILURE() << "VESK_SOURCE_DIR is not set; run the tests through ctest";
      return;
    }
    script_ = std::string(source) + "/tests/fakes/" + name_;
    std::string upper;
    for (char c : name_) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    Check(base::WriteFileAtomic(
              path(),
              "#!/bin/sh\nFAKE_" + upper + "_DIR='" + dir_ + "' exec '" + script_ + "' \"$@\"\n",
              0755),
          "wrapper");
#endif
  }

  // The wrapper program to run.
#ifdef _WIN32
  std::string path() const { return bin_dir_ + "/" + name_ + ".exe"; }
#else
  std::string path() const { return bin_dir_ + "/" + name_; }
#endif
  // The folder holding the wrapper, for a PATH entry.
  const std::string& bin_dir() const { return bin_dir_; }
  // The folder that drives the fake.
  const std::string& dir() const { return dir_; }

  // Writes, appends to or removes one file of the driving folder.
  void Write(std::string_view file, std::string_view text) const {
    Check(base::WriteFileAtomic(Join(file), text, 0600), std::string(file));
  }
  void Append(std::string_view file, std::string_view text) const {
    Check(base::AppendFile(Join(file), text, 0600), std::string(file));
  }
  void Remove(std::string_view file) const { (void)base::RemoveAll(Join(file)); }
  // The text of one file of the driving folder; empty when it is missing.
  std::string Read(std::string_view file) const { return base::ReadFile(Join(file)).value_or(""); }

  // Takes the wrapper away (the program is then missing) and brings it back.
  void Hide() const { Check(base::Rename(path(), path() + ".hidden"), "hide"); }
  void Restore() const { Check(base::Rename(path() + ".hidden", path()), "restore"); }

  // The argument vectors of every call so far, in order.
  std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> calls;
    for (const base::Json& line : base::ParseLines(Read("calls.jsonl")).values) {
      std::vector<std::string> argv;
      if (base::DecodeValue(line, &argv).ok()) calls.push_back(std::move(argv));
    }
    return calls;
  }

 private:
  std::string Join(std::string_view file) const { return dir_ + "/" + std::string(file); }

  template <typename R>
  static void Check(const R& result, const std::string& what) {
    if (!result.ok()) ADD_FAILURE() << "fake program " << what << ": " << result.error().Text();
  }

  TempDir temp_;
  std::string name_;
  std::string script_;
  std::string dir_;
  std::string bin_dir_;
};

}  // namespace testing_vesk
