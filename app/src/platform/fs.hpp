#pragma once

// Files: durable replacement, appending, folders, whole-file reads. Error texts are the system's
// own (strerror), without the path: callers put the path and their own
// wording in front.
//
// A durable replacement is: write the new content into a temporary sibling
// and fsync it (write_file_durably), then rename it over the target and fsync
// the parent folder (replace_file_durably). A crash at any point leaves either
// the old or the new content under the target name, never an empty or half
// file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace halvik::platform {

// Who may use a file or folder that is created.
enum class FilePermission {
  standard,    // the system's default for the user (narrowed by the umask on Linux)
  owner_only,  // the user alone (secrets, private folders)
};

// Creates or truncates `tmp`, writes `bytes`, flushes it to the disk and
// closes it. `permission` is that of a newly created file; owner_only also
// narrows an existing one. On failure the partial file is removed.
Result<void> write_file_durably(const std::filesystem::path& tmp, std::string_view bytes,
                                FilePermission permission = FilePermission::standard);

// Renames `tmp` over `target` (atomically replacing it) and fsyncs the folder
// of `target`. When the rename fails `tmp` is left in place and the CALLER
// removes it. An fsync failure of the folder after a successful rename is
// reported as an error although the new content is already in place.
Result<void> replace_file_durably(const std::filesystem::path& tmp,
                                  const std::filesystem::path& target);

// Replaces `target` with `bytes` durably and safely inside a folder that
// others may not write to: the folder is opened once and checked
// (check_private_folder), the temporary file is created in it exclusively
// under "<temp_prefix>-<random letters>" without following a link, written and
// flushed, renamed over the target within the same folder, and the folder is
// flushed. `permission` is that of the new file. On any failure the temporary
// file is removed and the target keeps its old content. Errors are the
// system's text, or the folder check's text.
Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                     std::string_view temp_prefix,
                                     FilePermission permission = FilePermission::standard);

// Success when the folder `dir` belongs to this user and no other user may
// write into it: not writable for all, and writable for its group only when
// that group is this user's own group with no other member. Links on the way
// are followed; the folder itself is what is checked. Errors (English):
//   "the folder {} belongs to another user (uid {})"
//   "other users may write to the folder {} (mode {:o})"
//   "not a folder: {}", or the system's text when it cannot be examined.
Result<void> check_private_folder(const std::filesystem::path& dir);

// As check_private_folder, for an open folder (`fd`); `dir` names it in the
// error.
Result<void> check_private_folder_fd(int fd, const std::filesystem::path& dir);

// Makes sure `dir` is a private folder of this user: creates it (0700, its
// parent must exist) when missing, then checks, without following a link,
// that it is a folder, that it belongs to this user and that nobody else has
// any access to it (mode 0700 or narrower). Errors (English):
//   "could not create {}: {}"
//   "{} is a link, not a folder" / "not a folder: {}"
//   "the folder {} belongs to another user (uid {})"
//   "other users may use the folder {} (mode {:o})"
Result<void> prepare_private_folder(const std::filesystem::path& dir);

// Creates `path` and its missing parents, each new folder with `permission`
// (folders that exist are left as they are). The error is the system's text.
Result<void> create_folders(const std::filesystem::path& path,
                            FilePermission permission = FilePermission::standard);

// Random letters for names others cannot guess (lower-case hexadecimal,
// `count` of them).
std::string random_name_part(size_t count = 12);

// Flushes a folder's entries (after a create, rename or remove inside it).
Result<void> fsync_dir(const std::filesystem::path& dir);

// A file open for appending: every write lands at its end, also when other
// writers append to it meanwhile (logs, journals).
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens `path`, creating it with `permission` when it is missing;
  // owner_only also narrows an existing file of this user.
  static Result<AppendFile> open(const std::filesystem::path& path,
                                 FilePermission permission = FilePermission::standard);

  bool is_open() const { return handle_ >= 0; }

  // Writes all of `bytes` at the end of the file (repeating partial writes).
  Result<void> append(std::string_view bytes);

  // True when the file is empty or its last byte is a line end.
  Result<bool> ends_with_line_end() const;

  // Closes the file; a failure of the system's close is reported.
  Result<void> close();

 private:
  explicit AppendFile(int handle) : handle_(handle) {}
  int handle_ = -1;
};

// Creates the folder `path` (its parent must exist) with `permission`. A
// folder that exists already is an error (file_exists).
Result<void> create_folder(const std::filesystem::path& path,
                           FilePermission permission = FilePermission::standard);

// The whole content of a file.
Result<std::string> read_file(const std::filesystem::path& path);

// The whole content of a file into `bytes`, answering the system's error (none
// on success): std::errc::no_such_file_or_directory for a missing file,
// std::errc::is_a_directory for a folder.
std::error_code read_file_into(const std::filesystem::path& path, std::string& bytes);

// Success when the file can be opened for reading now.
Result<void> check_readable(const std::filesystem::path& path);

// The path as UTF-8 text for messages (invalid bytes become U+FFFD).
std::string path_text(const std::filesystem::path& path);

// The system's error text for an error number.
std::string errno_text(int err);

// When the path, or its nearest existing ancestor, belongs to another user
// (neither this process's user nor the system's administrator): that
// user's name (or number). None otherwise, also when nothing can be read.
std::optional<std::string> other_users_folder(const std::filesystem::path& path);

}  // namespace halvik::platform
