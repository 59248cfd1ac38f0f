#pragma once

// The one process-wide lock around every read-modify-write of
// config/settings.json.
//
// Several writers change the file: the settings screens' save, the chat
// channel sync writing Discord's channel names back, and the installer's
// settings step. Each reads the whole file, changes it in memory and writes
// it back with write_atomic; without a common lock two of them that overlap
// would each write their own result and the later one would silently undo
// the earlier. Every such writer holds this lock from its read to the end of
// its write:
//
//   std::lock_guard lock(core::settings_file_lock());
//   ... read settings.json, change it, write_atomic ...
//
// The lock is a plain mutex: hold it only for synchronous file work, never
// across a co_await. Readers that only look at the file (load_settings) do
// not need it, since write_atomic replaces the file as a whole.

#include <mutex>

namespace halvik::core {

std::mutex& settings_file_lock();

}  // namespace halvik::core
