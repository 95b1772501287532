#include "process/lifecycle.hpp"

#include <condition_variable>
#include <thread>
#include <vector>

#include "process/exit.hpp"

namespace halyx {

std::atomic<uint32_t> gracefulShutdownMode{0};
std::atomic<uint32_t> denyNewConnectionsMode{0};
ShutdownSignal shutdownSignal;

namespace {

std::mutex signalMutex;
std::condition_variable signalChanged;
bool signalFired = false;
bool fireRequested = false;
std::vector<std::function<void()>>& atFire() {
    static auto* callbacks = new std::vector<std::function<void()>>();
    return *callbacks;
}

std::mutex immediateShutdownMutex;
std::function<void()>& immediateShutdownHook() {
    static auto* hook = new std::function<void()>();
    return *hook;
}
std::vector<std::function<void()>>& immediateShutdownSteps() {
    static auto* steps = new std::vector<std::function<void()>>();
    return *steps;
}

}  // namespace

void ShutdownSignal::fire() {
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(signalMutex);
        signalFired = true;
        callbacks.swap(atFire());
    }
    signalChanged.notify_all();
    for (const auto& callback : callbacks) {
        callback();
    }
}

void ShutdownSignal::callWhenFired(std::function<void()> callback) {
    {
        std::lock_guard lock(signalMutex);
        if (!signalFired) {
            atFire().push_back(std::move(callback));
            return;
        }
    }
    callback();
}

bool ShutdownSignal::fired() const {
    std::lock_guard lock(signalMutex);
    return signalFired;
}

void ShutdownSignal::wait() const {
    std::unique_lock lock(signalMutex);
    signalChanged.wait(lock, [] { return signalFired; });
}

bool ShutdownSignal::waitFor(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(signalMutex);
    return signalChanged.wait_for(lock, timeout, [] { return signalFired; });
}

std::once_flag& shutdownOnce() {
    static std::once_flag once;
    return once;
}

void fireShutdownSignalOnce() {
    std::call_once(shutdownOnce(), [] { shutdownSignal.fire(); });
}

void fireGracefulShutdownFromTeardown() {
    {
        std::lock_guard lock(signalMutex);
        fireRequested = true;
    }
    signalChanged.notify_all();
}

void waitForShutdownFiringRequest() {
    std::unique_lock lock(signalMutex);
    signalChanged.wait(lock, [] { return signalFired || fireRequested; });
}

void setImmediateShutdown(std::function<void()> shutdown) {
    std::lock_guard lock(immediateShutdownMutex);
    immediateShutdownHook() = std::move(shutdown);
}

void addImmediateShutdownStep(std::function<void()> step) {
    std::lock_guard lock(immediateShutdownMutex);
    immediateShutdownSteps().push_back(std::move(step));
}

void immediateShutdownOnce() {
    std::function<void()> shutdown;
    std::vector<std::function<void()>> steps;
    {
        std::lock_guard lock(immediateShutdownMutex);
        shutdown = immediateShutdownHook();
        steps = immediateShutdownSteps();
    }
    std::call_once(shutdownOnce(), [&shutdown, &steps] {
        for (const auto& step : steps) {
            step();
        }
        if (shutdown) {
            shutdown();  // never returns
        }
        exitProcess(0);  // nothing installed: nobody to tell, nothing to wait for
    });
    // Another path used the once-guard first; it ends the process.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

}  // namespace halyx
