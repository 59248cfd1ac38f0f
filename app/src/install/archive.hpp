#pragma once

// The application's own unpacking of downloaded zip archives (no outside
// tar or unzip). Entry names use "/" or "\" as separators; an entry whose
// name is absolute or climbs out with ".." is skipped; the executable bit of
// an entry made on Unix is restored.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace halvik::install {

// The entry's safe relative path, or none for an absolute or climbing name.
std::optional<std::filesystem::path> safe_entry_path(std::string_view name);

// Every file entry of the archive written into `target` under the last
// component of its name alone (later entries overwrite earlier ones);
// folder entries and symbolic links are skipped. Errors: the operating
// system's text, or the zip reader's for an invalid archive or entry.
Result<void> unzip_flat(const std::filesystem::path& archive, const std::filesystem::path& target);

// The same for a gzip-compressed tar archive (ustar, with the GNU long-name
// and pax path records): regular files are written under the last component
// of their name, their executable bits kept; folders, links and devices are
// skipped. Errors: the operating system's text, or "the archive is damaged:
// {}" for a stream that is not gzip or a tar that ends inside an entry.
Result<void> untar_gz_flat(const std::filesystem::path& archive,
                           const std::filesystem::path& target);

// unzip_flat or untar_gz_flat, by the archive's name (".tar.gz" or ".tgz").
Result<void> unpack_flat(const std::filesystem::path& archive, const std::filesystem::path& target);

// The archive's tree reproduced under `target`: folder entries become
// folders, file entries files with their parent folders.
Result<void> unzip_tree(const std::filesystem::path& archive, const std::filesystem::path& target);

}  // namespace halvik::install
