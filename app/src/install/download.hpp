#pragma once

// The one resumable, SHA-256-checked download of a whole file. The file
// streams into "<destination>.part", an interrupted part resumes with
// "Range: bytes=n-", and the part becomes the destination (by a rename) only
// after its digest has matched the expected one.
//
//   Result<void> r = co_await download_file(url, data / "cache/downloads/x.zip", digest, cancel,
//                                           [&](uint64_t done, std::optional<uint64_t> total) {
//                                             set_step_bytes(step, done, total);
//                                           });

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace halvik::install {

using DownloadProgress = std::function<void(uint64_t done, std::optional<uint64_t> total)>;

// Guards against a server that stops sending or sends the client around.
struct DownloadLimits {
  // A transfer that moves no byte for this long is ended as broken off.
  std::chrono::milliseconds stall_limit = std::chrono::seconds(60);
  // Redirects followed per request; each must go to https (or to http on
  // the loopback host).
  int max_redirects = 5;
};

// Downloads `url` to `destination` unless the destination already holds a
// file with `expected_sha256` (64 lowercase hexadecimal digits, compared
// exactly). The cancel flag is read at least every 200 ms and before every
// chunk is written; `progress` is told (bytes on disk, whole size when
// known) once before the body and after every chunk.
// Errors:
//   "could not read the download: {}"       "could not create the download folder: {}"
//   "could not download {url}: {}"           "download of {url} failed: HTTP {code reason}"
//   "could not write the download: {}"       "download of {url} broke off: {}"
//   "cancelled"                              "could not move the download into place: {}"
//   "the download of {url} is damaged (checksum {}, expected {})"
//   "no checksum given for {url}"
boost::asio::awaitable<Result<void>> download_file(std::string url,
                                                   std::filesystem::path destination,
                                                   std::string expected_sha256,
                                                   std::shared_ptr<std::atomic<bool>> cancel,
                                                   DownloadProgress progress,
                                                   DownloadLimits limits = {});

// The SHA-256 of a file as 64 lowercase hexadecimal digits, read in blocks
// of 8192 bytes; the I/O error text when it cannot be opened or read.
Result<std::string> sha256_file(const std::filesystem::path& path);

// The SHA-256 of bytes in memory, as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Whether a redirect may lead to `url`: https, or http to 127.0.0.1,
// localhost or [::1]; no user name or password in the address.
bool is_allowed_redirect(std::string_view url);

// "404 Not Found": the code and its standard reason phrase.
std::string http_status_text(long code);

}  // namespace halvik::install
