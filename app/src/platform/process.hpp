#pragma once

// Child processes, as operations: start one (in a tree of its own, with no
// standard input and its two output streams captured), read its output
// lines, await its exit, end its whole tree. On Linux the tree is a process
// group; a descendant that leaves the group is out of reach, as it would be
// outside a job on Windows.
//
//   auto child = platform::spawn_process(spec);           // Result<...>
//   auto lines = (*child)->take_output(OutputStream::out);
//   while (auto line = co_await lines->next_line()) use(*line);
//   std::optional<int> code = co_await (*child)->wait_exit();
//
// Also the check of which process owns a loopback listening socket, and the
// application's own environment as name and value pairs.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace halvik::platform {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The application's own environment, in the order the system keeps it.
EnvPairs current_environment();

// Variables that carry a secret of the application: the bot token, and what
// the voice worker is handed (its run token, the MCP values, the bot
// browser's DevTools address with its token).
inline constexpr std::string_view kSecretVariables[] = {
    "HALVIK_DISCORD_TOKEN", "HALVIK_VOICE_TOKEN", "HALVIK_MCP_ENV", "HALVIK_BROWSER_CDP"};

// Where every child's environment starts: the application's own without
// any secret variable.
EnvPairs child_environment();

// Sets name to value in env: an existing entry of that name is replaced in
// place, otherwise the pair is appended.
void set_env_entry(EnvPairs& env, std::string name, std::string value);

// Removes every entry of that name.
void remove_env_entry(EnvPairs& env, std::string_view name);

struct ProcessSpec {
  std::string program;                   // a path, or a name looked up on PATH
  std::vector<std::string> args;         // the arguments after the program
  EnvPairs env;                          // the child's complete environment
  std::filesystem::path working_folder;  // empty: the application's own
  // Secret variables (of kSecretVariables) that this child is handed; every
  // other one is removed from `env` before the child starts.
  std::vector<std::string> handed_secrets;
  // Descriptors of ours the child gets as 3, 4, ... in this order (they stay
  // ours; the caller closes its copies after the start).
  std::vector<int> extra_fds;
};

enum class OutputStream { out, err };

// A line longer than this without a line end is handed on in pieces of
// this length.
inline constexpr size_t kLongestOutputLine = size_t{1} << 20;

// The lines of one output stream of a child. It owns its end of the pipe
// and may outlive the child's handle: a descendant that keeps the stream
// open keeps it going until the descendant closes it.
class OutputLines {
 public:
  virtual ~OutputLines() = default;

  // The next line as the child wrote it (bytes, no decoding), without its
  // "\n" or "\r\n"; what follows the last line end is a line of its own at
  // the end of the stream. None once every writer has closed the stream, or
  // after a read error. The first call binds the stream to the caller's
  // executor, whose context must outlive the reader; calls must not overlap.
  // A cancelled call throws Asio's operation_aborted and loses no bytes.
  virtual boost::asio::awaitable<std::optional<std::string>> next_line() = 0;
};

// A started child. Dropping the handle ends the child's whole tree (see
// keep_tree) and reaps the child.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;

  virtual int pid() const = 0;

  // The reader of one output stream; null when that stream was taken before.
  // A stream nobody takes is closed with the handle.
  virtual std::unique_ptr<OutputLines> take_output(OutputStream which) = 0;

  // Completes when the child has ended and answers its exit code (128 +
  // signal number for a child ended by a signal; none when the status is
  // unreadable). A cancelled wait throws Asio's operation_aborted and leaves
  // the child as it is.
  virtual boost::asio::awaitable<std::optional<int>> wait_exit() = 0;

  // The outer optional is empty while the child still runs; the inner one is
  // as for wait_exit.
  virtual std::optional<std::optional<int>> try_wait() = 0;

  // Blocks until the child has ended.
  virtual std::optional<int> wait() = 0;

  // Kills every process of the child's tree at once. Errors are ignored.
  virtual void end_tree() = 0;

  // Once the child has ended by itself, dropping the handle leaves what is
  // left of its tree (descendants that outlive it) alone. A child still
  // running is still ended with its tree when the handle goes.
  virtual void keep_tree() = 0;
};

// Starts a child as described. The error text is the system's.
Result<std::unique_ptr<ChildProcess>> spawn_process(const ProcessSpec& spec);

// What a program that ran to its end (or to its time limit) wrote.
struct ProgramRun {
  std::string out;          // all of standard output
  std::string err;          // all of standard error
  std::optional<int> code;  // as for wait_exit; none after a time-out
  bool timed_out = false;   // the limit passed first: the tree was ended
};

// Runs a program and collects both output streams until they close and the
// program has ended, blocking the calling thread (run it through the
// blocking helper on the runtime). With a limit, a program that is not done
// when it passes is ended with its whole tree. The error is the system's
// text when the program cannot be started.
Result<ProgramRun> run_program(const ProcessSpec& spec,
                               std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Checks that every TCP socket listening where a connection to
// 127.0.0.1:port can land belongs to process `pid` or one of its
// descendants. The error says who owns it otherwise.
Result<void> check_listener_owner(uint16_t port, int pid);

// Who listens where a connection to 127.0.0.1:port can land: whether any
// socket listens there, and the processes holding one that this process
// may look into (a socket of another user's process is listening but held
// by nobody visible).
struct PortListeners {
  bool listening = false;
  std::vector<int> holders;
};
PortListeners port_listeners(uint16_t port);

// The program file process `pid` runs; empty when it cannot be read.
std::filesystem::path process_program(int pid);

// What the system says of a process: its program's short name, its state
// letter ('R', 'S', ..., 'Z' for one that ended and is not yet waited for),
// its parent and its process group. Nothing when there is no such process,
// also when it goes while it is read.
struct ProcessStatus {
  std::string name;
  char state = '?';
  int parent = 0;
  int group = 0;
};
std::optional<ProcessStatus> process_status(int pid);

// Whether a process with this id exists and has not ended (a zombie has).
bool process_alive(int pid);

// Completes once process `pid` has ended (at once when there is none). A
// cancelled wait throws Asio's operation_aborted.
boost::asio::awaitable<void> wait_process_gone(int pid);

// Checks the very connection this process opened from 127.0.0.1:local_port
// to 127.0.0.1:port: the socket that accepted it must be held by process
// `pid` or one of its descendants (and by nobody else). Unlike a look at
// whoever listens now, no listener that changes hands after the connect can
// deceive it. Waits up to `accept_wait` for the server to take the
// connection from its queue. The error says who holds it otherwise.
Result<void> check_connection_owner(
    uint16_t port, uint16_t local_port, int pid,
    std::chrono::milliseconds accept_wait = std::chrono::milliseconds(5000));

}  // namespace halvik::platform
