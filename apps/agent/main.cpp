// The headless agent: wires the service to a main event loop, logging and signals.
#include "base/Log.h"
#include "base/MainThread.h"
#include "identity/NetworkInfo.h"
#include "identity/PairingString.h"
#include "identity/TLSIdentity.h"
#include "platform/MessagesApp.h"
#include "platform/SystemLog.h"
#include "service/AgentOptions.h"
#include "service/DemoHome.h"
#include "service/RelayService.h"
#include "settings/Config.h"
#include "settings/Refusal.h"
#include "settings/SupportDirectoryMigration.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <cstdio>
#include <iostream>

namespace {

class EventLoopMainThread : public quorvel::MainThread {
public:
    explicit EventLoopMainThread(asio::io_context& loop) : m_loop(loop) {}
    void post(std::function<void()> work) override { asio::post(m_loop, std::move(work)); }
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

    // Before the configuration is first read, so that an earlier install's settings are the ones it finds.
    SupportDirectoryMigration::run();
    Config& config = Config::shared();
    if (const auto& failure = config.loadFailure()) {
        Refusal::report(*failure);
        return 1;
    }

    if (options.printPairing) {
        std::string host = NetworkInfo::pairingAddress(NetworkInfo::localAddresses(), config.pairingAddress(),
                                                       config.bindAllInterfaces());
        std::cout << PairingPayload::current(config, TLSIdentity::shared(), host).pairingString() << "\n";
        return 0;
    }

    // The demo sends through the simulator built beside the agent unless another one is named.
    std::optional<std::string> simulator = options.messagesSimulator;
    if (!simulator && options.demo && !platform::MessagesApp::simulatorPath())
        simulator = platform::MessagesApp::bundledSimulatorPath();
    platform::MessagesApp::setSimulatorPath(simulator);

    std::optional<std::string> demoHome;
    if (options.demo) {
        std::string error;
        demoHome = DemoHome::ensure(config.supportDirectory(), error);
        if (!demoHome) {
            Log::write("could not build the demo home: %@", {error});
            return 1;
        }
        Log::write("serving the demo home %@", {*demoHome});
    }

    asio::io_context loop;
    auto guard = asio::make_work_guard(loop);
    EventLoopMainThread mainThread(loop);
    MainThread::install(&mainThread);

    // The demo serves a generated home instead of the user's.
    std::shared_ptr<RelayService> demoService;
    if (demoHome)
        demoService = RelayService::create({config, TLSIdentity::shared(), *demoHome, mainThread});

    int exitStatus = 0;
    RelayService& service = demoService ? *demoService : RelayService::shared();
    // A headless service that cannot serve exits non-zero, so that its supervisor notices and restarts it.
    service.setOnStatusChange([&](const RelayService::Status& status) {
        Log::write("%@", {status.summary()});
        if (status.kind == RelayService::Status::Kind::failed) {
            exitStatus = 2;
            service.stop();
            loop.stop();
        }
    });

    asio::signal_set signals(loop, SIGINT, SIGTERM);
    signals.async_wait([&](const asio::error_code& ec, int) {
        if (ec)
            return;
        service.stop();
        loop.stop();
    });

    service.start();
    loop.run();
    MainThread::install(nullptr);
    return exitStatus;
}
