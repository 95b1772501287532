// The TELNET stream decoder and the data encoder on arbitrary bytes.
//
// Input: one flag byte (bit 0: BINARY agreed), one byte that seeds where the
// streams are cut into reads, then the payload. Checks:
//   - decoding what the encoder wrote gives back the payload, however the
//     encoded stream is cut into reads;
//   - the encoder gives the same bytes for the payload in pieces as whole;
//   - the payload read as a host's stream decodes to the same data and the
//     same commands however it is cut, and never to more bytes than it has.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "logging/process_logger.hpp"
#include "telnet/data_encoder.hpp"
#include "telnet/stream_decoder.hpp"

namespace {

using halyx::Status;

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Cut points from a small generator, so one seed byte gives many splits.
std::vector<std::string_view> cutIntoReads(std::string_view stream, uint8_t seed) {
    std::vector<std::string_view> reads;
    uint32_t state = seed * 2654435761u + 1;
    size_t pos = 0;
    while (pos < stream.size()) {
        state = state * 1103515245u + 12345u;
        size_t length = 1 + (state >> 16) % (seed % 8 == 0 ? 1024 : 7);
        length = std::min(length, stream.size() - pos);
        reads.push_back(stream.substr(pos, length));
        pos += length;
    }
    return reads;
}

struct Decoded {
    std::string data;
    std::vector<std::string> commands;
    bool operator==(const Decoded&) const = default;
};

Decoded decodeAll(const std::vector<std::string_view>& reads, bool binary) {
    Decoded out;
    halyx::TelnetDecoder decoder;
    decoder.binary = binary;
    halyx::ByteWriter data = [&out](std::string_view b) -> Status {
        check(!b.empty());
        out.data.append(b);
        return {};
    };
    halyx::TelnetCommandHandler onCommand = [&out](const halyx::TelnetCommand& c) {
        check(c.parameters.size() <= halyx::maxSubnegotiationSize);
        std::string text{static_cast<char>(c.command), static_cast<char>(c.option)};
        text.append(c.parameters);
        out.commands.push_back(std::move(text));
    };
    for (std::string_view read : reads) {
        decodeTelnet(decoder, read, data, onCommand);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    halyx::setLogDestination(halyx::LogDestination{});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 2) {
        return 0;
    }
    const bool binary = (input[0] & 1) != 0;
    const uint8_t seed = input[1];
    const std::string_view payload(reinterpret_cast<const char*>(input + 2), size - 2);

    // The user's side: encoded in pieces, then decoded in reads.
    std::string encoded;
    halyx::TelnetEncoder encoder{binary, false};
    for (std::string_view piece : cutIntoReads(payload, static_cast<uint8_t>(seed + 1))) {
        halyx::encodeTelnetData(encoder, piece, encoded);
    }
    halyx::finishTelnetData(encoder, encoded);
    check(encoded == halyx::encodeTelnetRead(payload, binary));
    check(decodeAll(cutIntoReads(encoded, seed), binary).data == payload);

    // The host's side: any stream, any cut.
    Decoded whole = decodeAll({payload}, binary);
    check(whole.data.size() <= payload.size());
    check(decodeAll(cutIntoReads(payload, seed), binary) == whole);
    return 0;
}
