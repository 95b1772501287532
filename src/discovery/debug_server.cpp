#include "discovery/debug_server.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <pthread.h>

#include <cerrno>
#include <thread>

#include "common/text_format.hpp"
#include "discovery/cpu_profile.hpp"
#include "discovery/debug_pages.hpp"
#include "discovery/debug_routes.hpp"
#include "discovery/runtime_stats_page.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "net/listener.hpp"
#include "process/thread_dump.hpp"

namespace halyx {

namespace {

constexpr char htmlType[] = "text/html; charset=utf-8";
constexpr char textType[] = "text/plain; charset=utf-8";
constexpr char jsonType[] = "application/json";
constexpr std::chrono::seconds defaultProfileLength{30};
constexpr size_t requestThreads = 4;

// Serves on a listening socket opened beforehand, so that a failure to bind
// reports its cause.
class AdoptingServer : public httplib::Server {
public:
    bool serveOn(int listeningFd) {
        svr_sock_ = listeningFd;
        return listen_after_bind();
    }
};

void notFound(httplib::Response& response, const std::string& what) {
    response.status = 404;
    response.set_content(what + "\n", textType);
}

void serveCpuProfile(const httplib::Request& request, httplib::Response& response) {
    long seconds = defaultProfileLength.count();
    if (request.has_param("seconds")) {
        std::string text = request.get_param_value("seconds");
        char* end = nullptr;
        seconds = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || seconds < 1 || seconds > longestCpuProfile.count()) {
            response.status = 400;
            response.set_content(strFormat("seconds must be a whole number from 1 to %lld\n",
                                           static_cast<long long>(longestCpuProfile.count())),
                                 textType);
            return;
        }
    }
    Result<std::string> profile = takeCpuProfile(std::chrono::seconds(seconds));
    if (!profile) {
        response.status = 409;
        response.set_content(profile.error().message + "\n", textType);
        return;
    }
    response.set_header("Content-Disposition", "attachment; filename=\"profile\"");
    response.set_content(*profile, "application/octet-stream");
}

void serveProfiling(std::string_view page, const httplib::Request& request,
                    httplib::Response& response) {
    if (page.empty()) {
        response.set_content(profilingIndexPage(), htmlType);
    } else if (page == "cmdline") {
        response.set_content(commandLineText(), textType);
    } else if (page == "malloc") {
        response.set_content(allocatorStatistics(), "application/xml");
    } else if (page == "threads") {
        response.set_content(threadDump(), textType);
    } else if (page == "profile") {
        serveCpuProfile(request, response);
    } else {
        notFound(response, "unknown profile");
    }
}

void serveRuntimeStats(std::string_view page, httplib::Response& response) {
    if (page.empty()) {
        response.set_content(runtimeStatsPage(), htmlType);
    } else if (page == "feed") {
        response.set_header("Cache-Control", "no-store");
        response.set_content(runtimeStatsSample(), jsonType);
    } else {
        notFound(response, "unknown page");
    }
}

void serve(const httplib::Request& request, httplib::Response& response) {
    RouteMatch match = matchDebugRoute(request.path);
    response.status = 200;
    switch (match.route) {
        case DebugRoute::dashboard:
            response.set_content(dashboardPage(), htmlType);
            break;
        case DebugRoute::vars:
            response.set_content(exportedVarsJson(), jsonType);
            break;
        case DebugRoute::profiling:
            serveProfiling(match.rest, request, response);
            break;
        case DebugRoute::runtimeStats:
            serveRuntimeStats(match.rest, response);
            break;
        case DebugRoute::redirect:
            response.set_redirect(match.location, 301);
            break;
    }
}

}  // namespace

Error serveDebugHttp(const std::string& address) {
    Result<UniqueFd> socket = openListeningSocket(address);
    if (!socket) {
        return socket.error();
    }
    // The server's accept loop expects a blocking socket.
    int flags = fcntl(socket->get(), F_GETFL);
    fcntl(socket->get(), F_SETFL, flags & ~O_NONBLOCK);
    AdoptingServer server;
    // A developer's tool: a few request threads are plenty (a CPU profile holds
    // one for its whole length).
    server.new_task_queue = [] { return new httplib::ThreadPool(requestThreads); };
    server.set_keep_alive_timeout(5);
    server.set_read_timeout(10);
    server.set_write_timeout(10);
    server.set_payload_max_length(64 * 1024);
    // Every method and every path is served here, before the library's own
    // routing by method.
    server.set_pre_routing_handler(
        [](const httplib::Request& request, httplib::Response& response) {
            serve(request, response);
            return httplib::Server::HandlerResponse::Handled;
        });
    errno = 0;
    server.serveOn(socket->release());
    int err = errno;
    if (err != 0) {
        return errnoError("accept tcp " + address, err);
    }
    return makeError("debug HTTP server on " + address + " stopped serving");
}

void debugInit(const std::string& address) {
    logf("%sStarting debug HTTP server on %s", std::string(bugPrefix()).c_str(), address.c_str());
    std::thread([address] {
        // Its request threads start from here and take the name too.
        pthread_setname_np(pthread_self(), "debug-http");
        Error stopped = serveDebugHttp(address);
        fatalf("%s%s", std::string(errorPrefix()).c_str(), stopped.message.c_str());
    }).detach();
}

}  // namespace halyx
