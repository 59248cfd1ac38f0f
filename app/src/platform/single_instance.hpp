#pragma once

// Single-instance hand-over through a per-user local socket.
//
// The first copy of the program binds the socket and keeps listening; a later
// copy finds it bound, sends its arguments and working folder, and ends. A
// socket file left by a copy that died is detected (nobody accepts) and taken
// over.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace halvik::platform {

struct SecondInstance {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  using Callback = std::function<void(SecondInstance)>;

  // Outcome of `acquire`: either this copy is the first one (`primary` set)
  // or the arguments were handed to the running copy (`handed_over`).
  struct Outcome {
    std::unique_ptr<SingleInstance> primary;
    bool handed_over = false;
  };

  // socket_path: e.g. <user runtime dir>/<app id>.sock
  static Result<Outcome> acquire(const std::filesystem::path& socket_path,
                                 const std::vector<std::string>& args, const std::string& cwd);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts a listener thread; `on_second` runs on that thread for every
  // later copy. Call once.
  void listen(Callback on_second);

  // Ends the hand-over: the listener thread has ended (so `on_second` is
  // never called again) and the socket is gone, so that a copy started from
  // now on becomes the first one. Idempotent; the destructor does it too.
  void close();

 private:
  struct Impl;
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The path of the hand-over socket for this user and application.
std::filesystem::path single_instance_socket_path(const std::string& app_id);

}  // namespace halvik::platform
