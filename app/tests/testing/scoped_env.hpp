#pragma once

// An environment variable set (or unset) for one scope and restored after,
// so that a test leaves the process environment as it found it.

#include <cstdlib>
#include <optional>
#include <string>

namespace halvik::testing {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or unsets it for nullopt.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace halvik::testing
