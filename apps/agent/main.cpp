// The headless agent: builds the settings, the identity and the service's components of this process,
// and runs them on a main event loop with logging and signals.
#include "base/Log.h"
#include "base/MainThread.h"
#include "identity/NetworkInfo.h"
#include "identity/PairingPayload.h"
#include "identity/TLSIdentity.h"
#include "platform/SystemLog.h"
#include "service/AgentOptions.h"
#include "service/DemoHomeTool.h"
#include "service/ProcessStart.h"
#include "service/ServiceComponents.h"
#include "settings/Config.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <cstdio>
#include <iostream>

namespace {

// Turns the command line into either a short run that prints and exits or a long-lived service.
// Usage, version and argument errors end before any settings are loaded, while the pairing string
// needs the settings and the identity but no served home. For serving, the components are built
// around an asio loop, which this adapter presents to them as the main thread. A failed status or
// a signal stops the service and then the loop, which lets main return the exit status.
class EventLoopMainThread : public quorvel::MainThread {
public:
    explicit EventLoopMainThread(asio::io_context& loop) : m_loop(loop) {}
    void post(std::function<void()> work) override { asio::post(m_loop, std::move(work)); }
    // True only inside loop.run(): code that main calls earlier, such as service.start(), gets
    // false although the thread is the same.
    bool isCurrent() const override { return m_loop.get_executor().running_in_this_thread(); }

private:
    asio::io_context& m_loop;
};

} // namespace

int main(int argc, char** argv) {
    using namespace quorvel;
    Log::setSink(platform::systemLog);
    AgentOptions options = AgentOptions::parse(std::vector<std::string>(argv + 1, argv + argc));
    if (options.error) {
        std::cerr << *options.error << "\n" << AgentOptions::usage();
        return 64;
    }
    if (options.help) {
        std::cout << AgentOptions::usage();
        return 0;
    }
    if (options.version) {
        std::cout << "quorvel-agent " << QUORVEL_VERSION << "\n";
        return 0;
    }

    // config below is a reference into this holder, which is declared before its users and so
    // destroyed after them.
    auto settings = startServingProcess();
    if (!settings)
        return 1;
    Config& config = *settings;

    TLSIdentity tls(config, config.supportDirectory() + "/tls");
    if (options.printPairing) {
        const Config::Settings settings = config.settings();
        std::string host = NetworkInfo::pairingAddress(NetworkInfo::localAddresses(), settings.pairingAddress,
                                                       settings.bindAllInterfaces);
        std::cout << PairingPayload::current(config, tls, host).pairingString() << "\n";
        return 0;
    }

    auto served = DemoHomeTool::servedHome(options.demo, config.supportDirectory());
    if (!served)
        return 1;
    const std::string home = *served;

    asio::io_context loop;
    // Keeps run() from returning when the queue is empty, so that loop.stop() is what ends it.
    auto guard = asio::make_work_guard(loop);
    EventLoopMainThread mainThread(loop);

    ServiceComponents components(config, tls, home, mainThread,
                                 DemoHomeTool::messagesSimulator(options.demo, options.messagesSimulator));
    RelayService& service = *components.service;

    int exitStatus = 0;
    // A headless service that cannot serve exits non-zero, so that its supervisor notices and restarts it.
    service.setOnStatusChange([&](const RelayService::Status& status) {
        Log::write("%@", {status.summary()});
        // Should this arrive during service.start(), the loop is already stopped when run() is
        // reached; run() then returns at once and the status is still 2.
        if (status.kind == RelayService::Status::Kind::failed) {
            exitStatus = 2;
            service.stop();
            loop.stop();
        }
    });

    asio::signal_set signals(loop, SIGINT, SIGTERM);
    // The handler runs as ordinary work inside loop.run(), not in signal context, so it can call
    // service.stop().
    signals.async_wait([&](const asio::error_code& ec, int) {
        if (ec)
            return;
        service.stop();
        loop.stop();
    });

    service.start();
    if (options.pairBrowser) {
        // Shown to the person who asked for it, on standard output; the log never holds it.
        const std::string code = components.pairingCode.show();
        const Config::Settings settings = config.settings();
        const std::string host = NetworkInfo::pairingAddress(
            NetworkInfo::localAddresses(), settings.pairingAddress, settings.bindAllInterfaces);
        // Splits the code after its third character, so 123456 would read "123 456"; substr(3)
        // throws on a code shorter than three.
        std::cout << "Pairing code " << code.substr(0, 3) << " " << code.substr(3) << ": enter it at https://"
                  << host << ":" << settings.port << "/app/ within two minutes.\n"
                  << std::flush;
    }
    loop.run();
    return exitStatus;
}
