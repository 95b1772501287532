#include "logging/compression_writer.hpp"

#include <lzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <vector>

#include "logging/log_file.hpp"

namespace halyx {

namespace {

constexpr size_t outputBufferSize = 64 * 1024;
// zlib and lzlib count input in int-sized units; larger inputs go in pieces.
constexpr size_t maxInputPiece = 1u << 30;
// The largest lzip member, so that a log of any size is one member.
constexpr unsigned long long lzipMemberSize = 0x0008000000000000ULL;

struct DeflateEnd {
    void operator()(z_stream* stream) const {
        deflateEnd(stream);
        delete stream;
    }
};
struct LzipClose {
    void operator()(LZ_Encoder* encoder) const { LZ_compress_close(encoder); }
};
struct XzEnd {
    void operator()(lzma_stream* stream) const {
        lzma_end(stream);
        delete stream;
    }
};
struct ZstdFree {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

}  // namespace

struct CompressionStream {
    CompressionAlgo algo = CompressionAlgo::gzip;
    int fd = -1;
    std::unique_ptr<z_stream, DeflateEnd> gzip;
    std::unique_ptr<LZ_Encoder, LzipClose> lzip;
    std::unique_ptr<lzma_stream, XzEnd> xz;
    std::unique_ptr<ZSTD_CCtx, ZstdFree> zstd;
    std::vector<uint8_t> output = std::vector<uint8_t>(outputBufferSize);
    std::optional<Error> failure;  // the first error, returned from then on
};

namespace {

Status writeOutput(CompressionStream& stream, size_t produced) {
    if (produced == 0) {
        return {};
    }
    return writeFully(
        stream.fd, std::string_view(reinterpret_cast<const char*>(stream.output.data()), produced));
}

// gzip, through zlib's deflate with a gzip wrapper.

Error zlibError(const z_stream& strm, int code) {
    return makeError(strm.msg != nullptr ? strm.msg : zError(code));
}

Status openGzip(CompressionStream& stream, const CompressionParams& params) {
    auto strm = std::unique_ptr<z_stream>(new z_stream{});
    // windowBits 15 + 16: a 32 KiB window and a gzip header and trailer.
    int code =
        deflateInit2(strm.get(), params.gzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    if (code != Z_OK) {
        return zlibError(*strm, code);
    }
    stream.gzip.reset(strm.release());
    return {};
}

// Runs deflate until it has taken all input (or, finishing, ended the stream).
Status runDeflate(CompressionStream& stream, int flush) {
    z_stream& strm = *stream.gzip;
    for (;;) {
        strm.next_out = stream.output.data();
        strm.avail_out = static_cast<uInt>(stream.output.size());
        int code = deflate(&strm, flush);
        if (code == Z_STREAM_ERROR) {
            return zlibError(strm, code);
        }
        size_t produced = stream.output.size() - strm.avail_out;
        Status written = writeOutput(stream, produced);
        if (!written) {
            return written;
        }
        if (flush == Z_FINISH) {
            if (code == Z_STREAM_END) {
                return {};
            }
            if (code == Z_BUF_ERROR && produced == 0) {
                return zlibError(strm, code);
            }
        } else if (strm.avail_out != 0) {
            return {};
        }
    }
}

Status feedGzip(CompressionStream& stream, std::string_view data) {
    while (!data.empty()) {
        size_t piece = std::min(data.size(), maxInputPiece);
        stream.gzip->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        stream.gzip->avail_in = static_cast<uInt>(piece);
        Status ran = runDeflate(stream, Z_NO_FLUSH);
        if (!ran) {
            return ran;
        }
        data.remove_prefix(piece);
    }
    return {};
}

Status finishGzip(CompressionStream& stream) {
    stream.gzip->next_in = nullptr;
    stream.gzip->avail_in = 0;
    return runDeflate(stream, Z_FINISH);
}

// lzip, through lzlib.

Error lzipError(LZ_Encoder* encoder) {
    return makeError(LZ_strerror(LZ_compress_errno(encoder)));
}

Status openLzip(CompressionStream& stream, const CompressionParams& params, uint64_t inputSize) {
    uint32_t dictionary =
        fittedLzipDictionarySize(params.lzipDictionarySize, params.lzipMatchLenLimit, inputSize);
    std::unique_ptr<LZ_Encoder, LzipClose> encoder(
        LZ_compress_open(static_cast<int>(dictionary), params.lzipMatchLenLimit, lzipMemberSize));
    if (!encoder) {
        return makeError(LZ_strerror(LZ_mem_error));
    }
    if (LZ_compress_errno(encoder.get()) != LZ_ok) {
        return lzipError(encoder.get());
    }
    stream.lzip = std::move(encoder);
    return {};
}

// Writes out everything the encoder has ready.
Status drainLzip(CompressionStream& stream) {
    for (;;) {
        int got = LZ_compress_read(stream.lzip.get(), stream.output.data(),
                                   static_cast<int>(stream.output.size()));
        if (got < 0) {
            return lzipError(stream.lzip.get());
        }
        if (got == 0) {
            return {};
        }
        Status written = writeOutput(stream, static_cast<size_t>(got));
        if (!written) {
            return written;
        }
    }
}

Status feedLzip(CompressionStream& stream, std::string_view data) {
    while (!data.empty()) {
        int piece = static_cast<int>(std::min(data.size(), maxInputPiece));
        int taken = LZ_compress_write(stream.lzip.get(),
                                      reinterpret_cast<const uint8_t*>(data.data()), piece);
        if (taken < 0) {
            return lzipError(stream.lzip.get());
        }
        data.remove_prefix(static_cast<size_t>(taken));
        Status drained = drainLzip(stream);
        if (!drained) {
            return drained;
        }
    }
    return {};
}

Status finishLzip(CompressionStream& stream) {
    if (LZ_compress_finish(stream.lzip.get()) < 0) {
        return lzipError(stream.lzip.get());
    }
    while (LZ_compress_finished(stream.lzip.get()) != 1) {
        int got = LZ_compress_read(stream.lzip.get(), stream.output.data(),
                                   static_cast<int>(stream.output.size()));
        if (got < 0) {
            return lzipError(stream.lzip.get());
        }
        Status written = writeOutput(stream, static_cast<size_t>(got));
        if (!written) {
            return written;
        }
    }
    return {};
}

// xz, through liblzma.

Error xzError(lzma_ret code) {
    switch (code) {
        case LZMA_MEM_ERROR:
            return makeError("cannot allocate memory");
        case LZMA_MEMLIMIT_ERROR:
            return makeError("memory usage limit reached");
        case LZMA_OPTIONS_ERROR:
            return makeError("unsupported options");
        case LZMA_UNSUPPORTED_CHECK:
            return makeError("unsupported integrity check");
        case LZMA_DATA_ERROR:
            return makeError("data is corrupt");
        case LZMA_BUF_ERROR:
            return makeError("no progress is possible");
        case LZMA_PROG_ERROR:
            return makeError("programming error");
        default:
            return makeError("xz encoder error " + std::to_string(static_cast<int>(code)));
    }
}

Status openXz(CompressionStream& stream) {
    std::unique_ptr<lzma_stream, XzEnd> strm(new lzma_stream(LZMA_STREAM_INIT));
    lzma_ret code = lzma_easy_encoder(strm.get(), LZMA_PRESET_DEFAULT, LZMA_CHECK_CRC64);
    if (code != LZMA_OK) {
        return xzError(code);
    }
    stream.xz = std::move(strm);
    return {};
}

// Runs the encoder until it has taken all input (or, finishing, ended the stream).
Status runXz(CompressionStream& stream, lzma_action action) {
    lzma_stream& strm = *stream.xz;
    for (;;) {
        strm.next_out = stream.output.data();
        strm.avail_out = stream.output.size();
        lzma_ret code = lzma_code(&strm, action);
        if (code != LZMA_OK && code != LZMA_STREAM_END) {
            return xzError(code);
        }
        Status written = writeOutput(stream, stream.output.size() - strm.avail_out);
        if (!written) {
            return written;
        }
        if (action == LZMA_FINISH ? code == LZMA_STREAM_END
                                  : strm.avail_in == 0 && strm.avail_out != 0) {
            return {};
        }
    }
}

Status feedXz(CompressionStream& stream, std::string_view data) {
    if (data.empty()) {
        return {};
    }
    stream.xz->next_in = reinterpret_cast<const uint8_t*>(data.data());
    stream.xz->avail_in = data.size();
    return runXz(stream, LZMA_RUN);
}

Status finishXz(CompressionStream& stream) {
    stream.xz->next_in = nullptr;
    stream.xz->avail_in = 0;
    return runXz(stream, LZMA_FINISH);
}

// zstd, through libzstd's streaming encoder.

Error zstdError(size_t code) {
    return makeError(ZSTD_getErrorName(code));
}

Status openZstd(CompressionStream& stream, const CompressionParams& params, uint64_t inputSize) {
    std::unique_ptr<ZSTD_CCtx, ZstdFree> context(ZSTD_createCCtx());
    if (!context) {
        return makeError("cannot allocate compression context");
    }
    // The frame carries the content size and a checksum, as the zstd tool writes it.
    size_t results[] = {
        ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, params.zstdLevel),
        ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1),
        ZSTD_CCtx_setPledgedSrcSize(context.get(), inputSize),
    };
    for (size_t result : results) {
        if (ZSTD_isError(result)) {
            return zstdError(result);
        }
    }
    stream.zstd = std::move(context);
    return {};
}

// One call of the encoder; writes what it produced. Returns the encoder's
// "bytes still to flush" hint.
Result<size_t> stepZstd(CompressionStream& stream, ZSTD_inBuffer& input, ZSTD_EndDirective mode) {
    ZSTD_outBuffer output{stream.output.data(), stream.output.size(), 0};
    size_t remaining = ZSTD_compressStream2(stream.zstd.get(), &output, &input, mode);
    if (ZSTD_isError(remaining)) {
        return zstdError(remaining);
    }
    Status written = writeOutput(stream, output.pos);
    if (!written) {
        return written.error();
    }
    return remaining;
}

Status feedZstd(CompressionStream& stream, std::string_view data) {
    ZSTD_inBuffer input{data.data(), data.size(), 0};
    while (input.pos < input.size) {
        Result<size_t> step = stepZstd(stream, input, ZSTD_e_continue);
        if (!step) {
            return step.error();
        }
    }
    return {};
}

Status finishZstd(CompressionStream& stream) {
    ZSTD_inBuffer input{nullptr, 0, 0};
    for (;;) {
        Result<size_t> step = stepZstd(stream, input, ZSTD_e_end);
        if (!step) {
            return step.error();
        }
        if (step.value() == 0) {
            return {};
        }
    }
}

Status openStream(CompressionStream& stream, const CompressionParams& params, uint64_t inputSize) {
    switch (stream.algo) {
        case CompressionAlgo::gzip:
            return openGzip(stream, params);
        case CompressionAlgo::lzip:
            return openLzip(stream, params, inputSize);
        case CompressionAlgo::xz:
            return openXz(stream);
        case CompressionAlgo::zstd:
            return openZstd(stream, params, inputSize);
    }
    return makeError("unknown compression algorithm");
}

Status feedStream(CompressionStream& stream, std::string_view data) {
    switch (stream.algo) {
        case CompressionAlgo::gzip:
            return feedGzip(stream, data);
        case CompressionAlgo::lzip:
            return feedLzip(stream, data);
        case CompressionAlgo::xz:
            return feedXz(stream, data);
        case CompressionAlgo::zstd:
            return feedZstd(stream, data);
    }
    return makeError("unknown compression algorithm");
}

Status finishStream(CompressionStream& stream) {
    switch (stream.algo) {
        case CompressionAlgo::gzip:
            return finishGzip(stream);
        case CompressionAlgo::lzip:
            return finishLzip(stream);
        case CompressionAlgo::xz:
            return finishXz(stream);
        case CompressionAlgo::zstd:
            return finishZstd(stream);
    }
    return makeError("unknown compression algorithm");
}

Error writerClosedError() {
    return makeError("writer already closed", ErrorKind::closedResource);
}

}  // namespace

std::string_view compressionAlgoName(CompressionAlgo algo) {
    switch (algo) {
        case CompressionAlgo::gzip:
            return "gzip";
        case CompressionAlgo::lzip:
            return "lzip";
        case CompressionAlgo::xz:
            return "xz";
        case CompressionAlgo::zstd:
            return "zstd";
    }
    return "unknown";
}

uint32_t fittedLzipDictionarySize(uint32_t requested, int matchLenLimit, uint64_t inputSize) {
    if (requested == lzipFastDictionarySize && matchLenLimit == lzipFastMatchLenLimit) {
        return requested;
    }
    uint64_t fitted = std::min<uint64_t>(requested, inputSize);
    fitted = std::min<uint64_t>(fitted, static_cast<uint64_t>(LZ_max_dictionary_size()));
    fitted = std::max<uint64_t>(fitted, static_cast<uint64_t>(LZ_min_dictionary_size()));
    return static_cast<uint32_t>(fitted);
}

CompressionWriter::CompressionWriter() = default;
CompressionWriter::CompressionWriter(CompressionWriter&&) noexcept = default;
CompressionWriter& CompressionWriter::operator=(CompressionWriter&&) noexcept = default;
CompressionWriter::~CompressionWriter() = default;

Result<CompressionWriter> openCompressionWriter(CompressionAlgo algo,
                                                const CompressionParams& params, int fd,
                                                uint64_t inputSize) {
    auto stream = std::make_unique<CompressionStream>();
    stream->algo = algo;
    stream->fd = fd;
    Status opened = openStream(*stream, params, inputSize);
    if (!opened) {
        return opened.error();
    }
    CompressionWriter writer;
    writer.stream = std::move(stream);
    return writer;
}

bool isWriterOpen(const CompressionWriter& writer) {
    return writer.stream != nullptr;
}

Status writeCompressed(CompressionWriter& writer, std::string_view data) {
    if (!isWriterOpen(writer)) {
        return writerClosedError();
    }
    CompressionStream& stream = *writer.stream;
    if (stream.failure) {
        return *stream.failure;
    }
    Status fed = feedStream(stream, data);
    if (!fed) {
        stream.failure = fed.error();
    }
    return fed;
}

Status closeCompressionWriter(CompressionWriter& writer) {
    if (!isWriterOpen(writer)) {
        return writerClosedError();
    }
    std::unique_ptr<CompressionStream> stream = std::move(writer.stream);
    if (stream->failure) {
        return *stream->failure;
    }
    return finishStream(*stream);
}

}  // namespace halyx
