#include "gateway/gateway.hpp"

#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/text_format.hpp"
#include "gateway/session/session.hpp"
#include "gateway/ssh/ssh_link.hpp"
#include "gateway/ssh/ssh_server.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "net/listener.hpp"
#include "process/settings.hpp"
#include "runtime/loop_set.hpp"

namespace halyx {

namespace {

struct Gateway {
    std::unique_ptr<LoopSet> loops;
    std::vector<std::unique_ptr<SshServer>> servers;  // one per loop, used only by that loop
    std::vector<std::unique_ptr<Listener>> listeners;
};

Gateway& gateway() {
    static Gateway* instance = new Gateway();
    return *instance;
}

void acceptOnLoop(size_t loopIndex, UniqueFd socket) {
    Gateway& g = gateway();
    EventLoop& loop = g.loops->at(loopIndex);
    SshServer* server = g.servers[loopIndex].get();
    // The socket moves into the command; std::function needs a copyable one.
    auto held = std::make_shared<UniqueFd>(std::move(socket));
    loop.post(
        [&loop, server, held] { SshLink::start(loop, *server, std::move(*held), handleSession); });
}

}  // namespace

LoopSet& gatewayLoops() {
    return *gateway().loops;
}

Result<std::vector<int>> startGateway(const std::vector<HostKey>& hostKeys,
                                      const std::vector<std::string>& addresses, size_t loopCount) {
    Gateway& g = gateway();
    size_t count = loopCount != 0 ? loopCount : loopCountForThisProcess();
    g.loops = std::make_unique<LoopSet>(count);
    Status loopsReady = g.loops->ready();
    if (!loopsReady) {
        return wrapError("cannot start the event loops", loopsReady.error());
    }
    for (size_t i = 0; i < count; ++i) {
        Result<std::unique_ptr<SshServer>> server = SshServer::create(hostKeys);
        if (!server) {
            return server.error();
        }
        g.servers.push_back(std::move(server).value());
    }
    std::vector<UniqueFd> sockets;
    for (const std::string& address : addresses) {
        Result<UniqueFd> socket = openListeningSocket(address);
        if (!socket) {
            return wrapError("LISTEN on " + address, socket.error());
        }
        announceListener(address, socket->get());
        sockets.push_back(std::move(socket).value());
    }
    g.loops->start();
    std::vector<int> ports;
    for (size_t i = 0; i < addresses.size(); ++i) {
        EventLoop& listenLoop = g.loops->at(i % count);
        auto listener = std::make_unique<Listener>(
            listenLoop, addresses[i], std::move(sockets[i]), [&g](UniqueFd connection) {
                static std::atomic<size_t> next{0};
                size_t index = next.fetch_add(1) % g.loops->size();
                acceptOnLoop(index, std::move(connection));
            });
        ports.push_back(listener->port());
        listener->start();
        g.listeners.push_back(std::move(listener));
    }
    return ports;
}

void startListeners(const std::vector<HostKey>& hostKeys) {
    Result<std::vector<int>> started = startGateway(hostKeys, settings.sshAddr);
    if (!started) {
        // "LISTEN on <address>: <cause>"
        fatalConsoleNoticef("%sERROR: %s", std::string(errorPrefix()).c_str(),
                            started.error().message.c_str());
    }
}

void stopGateway() {
    Gateway& g = gateway();
    for (auto& listener : g.listeners) {
        listener->stop();
    }
    g.listeners.clear();
    for (std::weak_ptr<SshLink>& weak : SshLink::allLinks()) {
        if (auto link = weak.lock()) {
            link->loop().post([weak] {
                if (auto self = weak.lock()) {
                    self->disconnect(false);
                }
            });
        }
    }
    // Sessions end once their connection is gone; give them a few turns.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (SshLink::liveCount() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (g.loops) {
        g.loops->stop();
        g.loops.reset();
    }
    g.servers.clear();
}

void closeConnectionWithNotice(const ConnectionPtr& record, std::string text, std::string failure) {
    if (!record || record->loop == nullptr) {
        return;
    }
    std::weak_ptr<SshLink> weakLink = record->sshConn;
    std::string id = record->ID;
    record->loop->post([weakLink, id, text = std::move(text), failure = std::move(failure)] {
        auto link = weakLink.lock();
        if (!link || !link->connected()) {
            return;
        }
        if (!text.empty()) {
            if (SessionChannelPtr channel = link->currentChannel()) {
                Status written = channel->write(text);
                if (!written) {
                    logf("%s%s %s: %s", std::string(warnPrefix()).c_str(), failure.c_str(),
                         id.c_str(), written.error().message.c_str());
                }
            }
        }
        link->disconnect(true);
    });
}

}  // namespace halyx
