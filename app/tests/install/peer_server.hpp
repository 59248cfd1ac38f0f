/*
 * Forks and runs the server program with its input and output on pipes, and reads the port it
 * prints before the constructor returns. Tests then build addresses from base() and ask the server
 * itself which requests it has seen.
 */
#pragma once

// Starts the loopback download server (fake_download_server) for one test
// and ends it when the test ends.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace halvik::install::testing {

class DownloadServer {
 public:
  explicit DownloadServer(const std::filesystem::path& root) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      const std::string program = std::string(HALVIK_BIN_DIR) + "/fake_download_server";
      execl(program.c_str(), program.c_str(), "--root", root.c_str(), nullptr);
      // When exec fails, _exit skips the test program's exit handlers. The pipe then closes and
      // the parent aborts.
      _exit(127);
    }
    close(in[0]);
    // If the parent kept this end open, its read could never reach end of file.
    close(out[1]);
    stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    if (std::fscanf(f, "port %d", &port_) != 1) std::abort();
    std::fclose(f);
  }
  ~DownloadServer() {
    close(stdin_);
    kill(pid_, SIGTERM);
    // Reaps the child so that no zombie remains.
    waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The requests seen so far: "METHOD TARGET|range=...|accept=...".
  std::vector<std::string> requests() const {
    std::string body;
    CURL* c = curl_easy_init();
    const std::string url = base() + "/_requests";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // The plus turns the lambda into a plain function pointer, which a variadic function needs.
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* o) {
          static_cast<std::string*>(o)->append(d, s * n);
          return s * n;
        });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(c);
    curl_easy_cleanup(c);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < body.size()) {
      size_t end = body.find('\n', start);
      lines.push_back(body.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace halvik::install::testing
