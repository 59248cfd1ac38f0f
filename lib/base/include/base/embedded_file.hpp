#pragma once

// A file compiled into the program (see cmake/embed_files.cmake).

#include <cstddef>
#include <string_view>

namespace halvik {

struct EmbeddedFile {
  const char* path;           // "/index.html"
  const unsigned char* data;  // followed by one extra 0 byte
  unsigned long size;

  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

// The content type an embedded file is served with, by its name's ending.
inline std::string_view mime_type_for(std::string_view path) {
  auto ends = [&](std::string_view ext) {
    return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

}  // namespace halvik
