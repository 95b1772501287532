#include "telnet/host_kind.hpp"

#include <cstdint>

#include "telnet/telnet_codes.hpp"

namespace halyx {

namespace {

// What the first bytes say: a complete option command, the start of one, or
// neither.
enum class FirstBytes { optionCommand, cutCommand, other };

FirstBytes readFirstBytes(std::string_view held) {
    if (static_cast<uint8_t>(held[0]) != telnet::IAC) {
        return FirstBytes::other;
    }
    if (held.size() == 1) {
        return FirstBytes::cutCommand;
    }
    if (!isOptionCommand(static_cast<uint8_t>(held[1]))) {
        return FirstBytes::other;
    }
    return held.size() == 2 ? FirstBytes::cutCommand : FirstBytes::optionCommand;
}

std::string release(HostClassifier& classifier, HostKind kind) {
    classifier.kind = kind;
    std::string released = std::move(classifier.held);
    classifier.held.clear();
    return released;
}

}  // namespace

HostClassifier newHostClassifier(HostClassifier::TimePoint connectedAt) {
    HostClassifier classifier;
    classifier.connectedAt = connectedAt;
    return classifier;
}

void noteWindowChunk(HostClassifier& classifier, std::string_view chunk, bool spokeTelnet) {
    classifier.bytesInWindow = classifier.bytesInWindow || !chunk.empty();
    classifier.telnetInWindow = classifier.telnetInWindow || spokeTelnet;
}

void endWindow(HostClassifier& classifier) {
    classifier.windowOver = true;
    if (classifier.kind != HostKind::undecided) {
        return;
    }
    if (classifier.telnetInWindow) {
        classifier.kind = HostKind::telnet;
    } else if (classifier.bytesInWindow) {
        classifier.kind = HostKind::raw;
    }
}

std::string classifyFirstBytes(HostClassifier& classifier, std::string_view chunk,
                               HostClassifier::TimePoint now) {
    if (classifier.kind != HostKind::undecided) {
        return std::string(chunk);
    }
    if (chunk.empty()) {
        return {};
    }
    std::optional<HostClassifier::TimePoint> deadline = classifierDeadline(classifier);
    bool late = deadline && now > *deadline;
    if (classifier.held.empty()) {
        classifier.heldSince = now;
    }
    classifier.held.append(chunk);
    if (late) {
        return release(classifier, HostKind::raw);
    }
    switch (readFirstBytes(classifier.held)) {
        case FirstBytes::optionCommand:
            return release(classifier, HostKind::telnet);
        case FirstBytes::cutCommand:
            return {};
        case FirstBytes::other:
            break;
    }
    return release(classifier, HostKind::raw);
}

std::optional<HostClassifier::TimePoint> classifierDeadline(const HostClassifier& classifier) {
    if (classifier.kind != HostKind::undecided || !classifier.windowOver) {
        return std::nullopt;
    }
    if (classifier.held.empty()) {
        return classifier.connectedAt + firstBytesWait;
    }
    return classifier.heldSince + cutCommandWait;
}

std::string onClassifierTimer(HostClassifier& classifier, HostClassifier::TimePoint now) {
    std::optional<HostClassifier::TimePoint> deadline = classifierDeadline(classifier);
    if (!deadline || now < *deadline) {
        return {};
    }
    return release(classifier, HostKind::raw);
}

}  // namespace halyx
