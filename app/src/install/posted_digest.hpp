#pragma once

// Downloads checked against the digest their publisher posts beside them:
// for a file at URL the release also holds URL.sha256, one line of 64
// hexadecimal digits and the file's own name. A digest given in the
// installer's settings is used instead of the posted one.
//
//   Result<void> r = co_await download_checked(url, dest, settings_digest, cancel, progress);

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "install/download.hpp"

namespace halvik::install {

// The digest of a posted ".sha256" text for the file `file_name`: exactly
// 64 hexadecimal digits (returned in lower case), one or two spaces (the
// second may be "*", the binary-mode mark), the name, and at most one line
// end. Anything else: "{name}.sha256의 내용이 올바르지 않습니다 (64자리 16진수와 파일
// 이름 한 줄이어야 합니다)".
Result<std::string> read_posted_digest(std::string_view text, std::string_view file_name);

// The last path component of an address (without query), the file's name.
std::string url_file_name(std::string_view url);

// Fetches URL.sha256 (https, or http to the loopback host only) and reads it
// with read_posted_digest. Errors name the address:
//   "체크섬 파일은 https로만 받습니다: {url}"
//   "체크섬 파일을 받지 못했습니다 ({url}): {reason}"
boost::asio::awaitable<Result<std::string>> fetch_posted_digest(
    std::string file_url, std::shared_ptr<std::atomic<bool>> cancel, DownloadLimits limits = {});

// download_file with `settings_digest` when it is set, else with the posted
// digest. A file whose digest differs from it is deleted and reported as
// "받은 {name}의 체크섬이 게시된 값과 다릅니다 (받은 값 {}, 게시된 값 {})".
boost::asio::awaitable<Result<void>> download_checked(std::string url,
                                                      std::filesystem::path destination,
                                                      std::string settings_digest,
                                                      std::shared_ptr<std::atomic<bool>> cancel,
                                                      DownloadProgress progress,
                                                      DownloadLimits limits = {});

}  // namespace halvik::install
