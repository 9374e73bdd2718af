// Environment variables changed for one test and put back afterwards: each variable gets the
// value it had before the guard first touched it, or is removed again when it had none.
//   testing_vesk::ScopedEnv env("OPENROUTER_API_KEY", "sk-test");
//   env.Unset("VESK_AGENT");
//   env.PrependPath(fake.bin_dir());
// The environment is shared by the whole process: change it only while no other thread of the
// test reads it.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_vesk {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets `name` to `value`, or removes it when `value` is nothing.
  ScopedEnv(const std::string& name, std::optional<std::string> value) {
    Set(name, std::move(value));
  }
  ~ScopedEnv() { Restore(); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets `name` to `value`, or removes it when `value` is nothing.
  void Set(const std::string& name, std::optional<std::string> value) {
    Save(name);
    if (value) {
      setVar(name, *value);
    } else {
      unsetVar(name);
    }
  }
  void Unset(const std::string& name) { Set(name, std::nullopt); }

  // Puts `dir` in front of PATH, with the platform's list separator (";" on Windows, ":" else).
  void PrependPath(const std::string& dir) {
#ifdef _WIN32
    constexpr char kSeparator = ';';
#else
    constexpr char kSeparator = ':';
#endif
    const char* old = std::getenv("PATH");
    Set("PATH", old != nullptr && *old != '\0' ? dir + kSeparator + old : dir);
  }

  // Puts every variable back now, newest change first; the guard then holds nothing.
  void Restore() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setVar(it->first, *it->second);
      } else {
        unsetVar(it->first);
      }
    }
    saved_.clear();
  }

 private:
  void Save(const std::string& name) {
    for (const auto& [saved, value] : saved_) {
      if (saved == name) return;
    }
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
  }

  static void setVar(const std::string& name, const std::string& value) {
#ifdef _WIN32
    ::_putenv_s(name.c_str(), value.c_str());
#else
    ::setenv(name.c_str(), value.c_str(), 1);
#endif
  }
  static void unsetVar(const std::string& name) {
#ifdef _WIN32
    ::_putenv_s(name.c_str(), "");  // an empty value removes the variable there
#else
    ::unsetenv(name.c_str());
#endif
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace testing_vesk
