#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvex::baselib::util::compressutil {

// Decompressed data beyond this is refused: the input may come from a peer, and a small gzip
// stream can expand a thousandfold.
inline constexpr size_t MAX_UNZIP_SIZE = 64u << 20;

// The gzip (RFC 1952) form of the input at the default level; an empty input gives a valid
// stream of no data.
std::optional<std::vector<uint8_t>> DoZip(std::span<const uint8_t> input,
                                          std::string* err = nullptr);
// As DoZip at zlib's fastest level: for blocks made on a hot path, where the time matters more
// than the last bytes saved.
std::optional<std::vector<uint8_t>> DoZipFast(std::span<const uint8_t> input,
                                              std::string* err = nullptr);

// The data of a gzip stream; concatenated members are read as one stream. Empty, with the cause
// in `*err`, for a bad header, bad data, a wrong checksum or length, a truncated stream, or data
// larger than `max_size`.
std::optional<std::vector<uint8_t>> UnZip(std::span<const uint8_t> input,
                                          std::string* err = nullptr,
                                          size_t max_size = MAX_UNZIP_SIZE);
// What UnZip would make of the stream, counted without being kept: the size of its data, or
// max_size + 1 once that goes beyond max_size (counting stops there); empty, with the cause in
// `*err`, where UnZip fails for anything but the size.
std::optional<size_t> UnZippedSize(std::span<const uint8_t> input, size_t max_size,
                                   std::string* err = nullptr);

}  // namespace korvex::baselib::util::compressutil
