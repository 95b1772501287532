#include "gateway/session/telnet_negotiation.hpp"

#include "gateway/session/session_log_sink.hpp"
#include "stats/counters.hpp"
#include "telnet/negotiation.hpp"

namespace halyx {

namespace {

struct NegotiationRun {
    SessionRunPtr run;
    std::shared_ptr<Completion<bool>> done;
    NegotiationIO io;
    TimerId timer = 0;
    CancelToken::CallbackId cancelCallback = 0;
    bool finished = false;

    void finish() {
        if (finished) {
            return;
        }
        finished = true;
        run->loop->cancelTimer(timer);
        run->record->cancelCtx->removeCallback(cancelCallback);
        run->hostTelnet->endWindow();
        // The pumps take over the connection from here.
        run->telnet->pauseReading();
        done->complete(true);
    }
};

}  // namespace

ByteWriter negotiationTraceLog(const SessionRun& run) {
    return run.sessionLog
               ? run.sessionLog->writer("Error writing TELNET negotiation message to log")
               : run.logwriter;
}

std::shared_ptr<Completion<bool>> negotiateTelnet(const SessionRunPtr& run) {
    auto negotiation = std::make_shared<NegotiationRun>();
    negotiation->run = run;
    negotiation->done = Completion<bool>::make(*run->loop);
    std::weak_ptr<SessionRun> weakRun = run;
    negotiation->io.host = [weakRun](std::string_view bytes) -> Status {
        auto self = weakRun.lock();
        return self ? self->telnet->write(bytes) : Status(makeError("session ended"));
    };
    negotiation->io.user = [weakRun](std::string_view bytes) -> Status {
        auto self = weakRun.lock();
        return self ? self->channel->write(bytes) : Status(makeError("session ended"));
    };
    negotiation->io.log = negotiationTraceLog(*run);

    negotiation->timer =
        run->loop->addTimerAfter(negotiationWindow, [negotiation] { negotiation->finish(); });
    EventLoop* loop = run->loop;
    std::weak_ptr<NegotiationRun> weak = negotiation;
    negotiation->cancelCallback = run->record->cancelCtx->onCancel([loop, weak] {
        loop->post([weak] {
            if (auto self = weak.lock()) {
                self->finish();
            }
        });
    });
    run->telnet->startReading(
        negotiationReadSize,
        [negotiation](std::string_view chunk) {
            if (negotiation->finished) {
                return;
            }
            trafficInTotal.fetch_add(chunk.size(), std::memory_order_relaxed);
            Connection& record = *negotiation->run->record;
            HostTelnet& host = *negotiation->run->hostTelnet;
            handleNegotiationChunk(host.negotiation(), chunk, negotiation->io, record.termType,
                                   record.userName, record.nawsActive);
            host.noteWindowChunk(chunk, host.negotiation().spokeTelnet);
            // A log queue over its bound stops the reads here too; the pumps
            // take the pause over when the window ends.
            const SessionRun& run = *negotiation->run;
            if (run.sessionLog && run.sessionLog->full()) {
                run.telnet->pauseReading();
            }
        },
        [negotiation](const Error&) { negotiation->finish(); });
    return negotiation->done;
}

}  // namespace halyx
