#pragma once

// Baseline JPEG encoding of BGRA pixels (libjpeg-turbo).

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace halvik::platform {

// Encodes `width` x `height` pixels of 4 bytes (blue, green, red, ignored
// alpha) at the quality given (1-100) with 2x2 chroma subsampling. The error
// is the encoder's description of the fault.
Result<std::string> encode_bgra_jpeg(const uint8_t* pixels, uint32_t width, uint32_t height,
                                     int quality);

// Decodes a JPEG into BGRA pixels (alpha 255); for checks of what was sent.
struct DecodedJpeg {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
  int subsampling = -1;  // libjpeg-turbo's TJSAMP value
};
Result<DecodedJpeg> decode_jpeg(const std::string& jpeg);

}  // namespace halvik::platform
