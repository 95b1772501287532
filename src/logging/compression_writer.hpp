// Compression streams in the gzip, lzip, xz and zstd formats, written to an
// open file descriptor as the compressed bytes are produced.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/result.hpp"

namespace halyx {

enum class CompressionAlgo { gzip, lzip, xz, zstd };

// The name used on the command line and in messages: "gzip", "lzip", "xz", "zstd".
std::string_view compressionAlgoName(CompressionAlgo algo);

struct CompressionParams {
    int gzipLevel = -1;                      // zlib level, -1 the library's default
    uint32_t lzipDictionarySize = 1u << 23;  // before it is fitted to the input
    int lzipMatchLenLimit = 36;
    int zstdLevel = 3;
};

// lzlib's fast encoder (the lzip tool's level 0) is chosen by this dictionary
// size together with a match length limit of 16; its dictionary is 64 KiB.
inline constexpr uint32_t lzipFastDictionarySize = 65535;
inline constexpr int lzipFastMatchLenLimit = 16;

// The dictionary the lzip stream uses for an input of inputSize bytes: never
// larger than the input or the requested size, never below the format's
// minimum. The fast encoder keeps its fixed 64 KiB.
uint32_t fittedLzipDictionarySize(uint32_t requested, int matchLenLimit, uint64_t inputSize);

struct CompressionStream;  // the library's encoder state

// One open stream. The descriptor is not owned: the caller closes the file
// after the writer.
struct CompressionWriter {
    std::unique_ptr<CompressionStream> stream;

    CompressionWriter();
    CompressionWriter(CompressionWriter&&) noexcept;
    CompressionWriter& operator=(CompressionWriter&&) noexcept;
    ~CompressionWriter();  // releases the encoder without completing the stream
};

// Sets up the encoder for algo. inputSize is the number of bytes that will be
// written (it fits the lzip dictionary and goes into the zstd frame header).
Result<CompressionWriter> openCompressionWriter(CompressionAlgo algo,
                                                const CompressionParams& params, int fd,
                                                uint64_t inputSize);

bool isWriterOpen(const CompressionWriter& writer);

// Compresses data and writes what the encoder produces. After a failure the
// writer keeps the error and returns it from every later call.
Status writeCompressed(CompressionWriter& writer, std::string_view data);

// Completes the stream (the encoder's last bytes and trailer) and releases the
// encoder. The writer is closed afterwards whatever the outcome; closing it
// again fails with closedResource.
Status closeCompressionWriter(CompressionWriter& writer);

}  // namespace halyx
