#include "telnet/stream_decoder.hpp"

#include "telnet/telnet_codes.hpp"

namespace halyx {

namespace {

using Phase = TelnetDecoder::Phase;

// Walks one chunk. Data bytes form runs [runStart, i); every byte that is not
// data ends the run before it, and the next run starts after it.
class ChunkDecoder {
public:
    ChunkDecoder(TelnetDecoder& decoder, std::string_view chunk, const ByteWriter& data,
                 const TelnetCommandHandler& onCommand)
        : d_(decoder), chunk_(chunk), data_(data), onCommand_(onCommand) {}

    void run() {
        const size_t n = chunk_.size();
        for (i_ = 0; i_ < n; ++i_) {
            if (d_.phase == Phase::data) {
                skipData();
                if (i_ == n) {
                    break;
                }
            }
            step(static_cast<uint8_t>(chunk_[i_]));
        }
        flushRun(n);
    }

private:
    // Moves i_ past ordinary bytes, which stay in the current run.
    void skipData() {
        const size_t n = chunk_.size();
        while (i_ < n) {
            auto b = static_cast<uint8_t>(chunk_[i_]);
            if (b == telnet::IAC || (b == telnet::CR && !d_.binary)) {
                return;
            }
            ++i_;
        }
    }

    void flushRun(size_t end) {
        if (end > runStart_) {
            (void)data_(chunk_.substr(runStart_, end - runStart_));
        }
        runStart_ = end;
    }

    // The byte at i_ is not data.
    void consume() {
        flushRun(i_);
        runStart_ = i_ + 1;
    }

    void report(uint8_t command, uint8_t option, std::string_view parameters = {}) {
        consume();
        onCommand_(TelnetCommand{command, option, parameters});
    }

    void step(uint8_t b) {
        switch (d_.phase) {
            case Phase::data:
                onData(b);
                return;
            case Phase::afterCR:
                d_.phase = Phase::data;
                if (b == telnet::NUL && !d_.binary) {
                    consume();  // CR NUL: the NUL only marks a bare CR
                    return;
                }
                onData(b);
                return;
            case Phase::afterIAC:
                onCommandByte(b);
                return;
            case Phase::optionByte:
                d_.phase = Phase::data;
                report(d_.command, b);
                return;
            case Phase::sbOption:
                consume();
                d_.option = b;
                d_.parameters.clear();
                d_.phase = Phase::sbParameters;
                return;
            case Phase::sbParameters:
                consume();
                if (b == telnet::IAC) {
                    d_.phase = Phase::sbAfterIAC;
                } else {
                    addParameter(b);
                }
                return;
            case Phase::sbAfterIAC:
                onSubnegotiationIAC(b);
                return;
        }
    }

    void onData(uint8_t b) {
        if (b == telnet::IAC) {
            consume();
            d_.phase = Phase::afterIAC;
        } else if (b == telnet::CR && !d_.binary) {
            d_.phase = Phase::afterCR;  // the CR itself is data
        }
    }

    void onCommandByte(uint8_t b) {
        if (b == telnet::IAC) {
            d_.phase = Phase::data;  // IAC IAC: this second IAC is the data byte
            return;
        }
        consume();
        if (isOptionCommand(b)) {
            d_.command = b;
            d_.phase = Phase::optionByte;
        } else if (b == telnet::SB) {
            d_.phase = Phase::sbOption;
        } else {
            d_.phase = Phase::data;
            report(b, 0);
        }
    }

    void addParameter(uint8_t b) {
        if (d_.parameters.size() < maxSubnegotiationSize) {
            d_.parameters += static_cast<char>(b);
        }
    }

    void onSubnegotiationIAC(uint8_t b) {
        if (b == telnet::IAC) {
            consume();
            addParameter(b);
            d_.phase = Phase::sbParameters;
            return;
        }
        // IAC SE ends the subnegotiation; so does any other command, which is
        // then read as the command it is.
        std::string parameters = std::move(d_.parameters);
        d_.parameters.clear();
        d_.phase = Phase::data;
        if (b == telnet::SE) {
            report(telnet::SB, d_.option, parameters);
            return;
        }
        consume();
        onCommand_(TelnetCommand{telnet::SB, d_.option, parameters});
        d_.phase = Phase::afterIAC;
        onCommandByte(b);
    }

    TelnetDecoder& d_;
    std::string_view chunk_;
    const ByteWriter& data_;
    const TelnetCommandHandler& onCommand_;
    size_t i_ = 0;
    size_t runStart_ = 0;
};

}  // namespace

void decodeTelnet(TelnetDecoder& decoder, std::string_view chunk, const ByteWriter& data,
                  const TelnetCommandHandler& onCommand) {
    ChunkDecoder(decoder, chunk, data, onCommand).run();
}

}  // namespace halyx
