#include "platform/jpeg.hpp"

#include <turbojpeg.h>

#include <memory>

namespace halvik::platform {
namespace {

struct TjDeleter {
  void operator()(void* handle) const {
    if (handle) tjDestroy(handle);
  }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

std::string tj_error(void* handle) {
  const char* text = tjGetErrorStr2(handle);
  return text && *text ? std::string(text) : std::string("unknown error");
}

}  // namespace

Result<std::string> encode_bgra_jpeg(const uint8_t* pixels, uint32_t width, uint32_t height,
                                     int quality) {
  if (width == 0 || height == 0) return Error("empty picture");
  TjHandle handle(tjInitCompress());
  if (!handle) return Error(tj_error(nullptr));
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(handle.get(), pixels, static_cast<int>(width), static_cast<int>(width) * 4,
                       static_cast<int>(height), TJPF_BGRX, &out, &size, TJSAMP_420, quality, 0);
  if (rc != 0) {
    std::string text = tj_error(handle.get());
    if (out) tjFree(out);
    return Error(text);
  }
  std::string jpeg(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  return jpeg;
}

Result<DecodedJpeg> decode_jpeg(const std::string& jpeg) {
  TjHandle handle(tjInitDecompress());
  if (!handle) return Error(tj_error(nullptr));
  int w = 0, h = 0, sub = 0, colors = 0;
  auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(handle.get(), data, jpeg.size(), &w, &h, &sub, &colors) != 0) {
    return Error(tj_error(handle.get()));
  }
  DecodedJpeg out;
  out.width = static_cast<uint32_t>(w);
  out.height = static_cast<uint32_t>(h);
  out.subsampling = sub;
  out.pixels.resize(static_cast<size_t>(w) * h * 4);
  if (tjDecompress2(handle.get(), data, jpeg.size(), out.pixels.data(), w, w * 4, h, TJPF_BGRA,
                    0) != 0) {
    return Error(tj_error(handle.get()));
  }
  return out;
}

}  // namespace halvik::platform
