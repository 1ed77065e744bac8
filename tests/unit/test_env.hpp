// Sets environment variables for one test and restores them afterwards.
#pragma once
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

class ScopedEnv {
 public:
  // Restores every variable that set touched, unsetting those that were absent before the first
  // call.
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first set of a name records its old value, so repeated sets still restore the value
    // from before the test.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};
