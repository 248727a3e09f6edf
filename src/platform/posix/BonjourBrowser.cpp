/*
 * Browses for DNS-SD services of one type and passes their names to the caller's handlers.
 * browse() starts the operation, whose replies arrive on the thread of a DNSServiceLoop, so
 * handlers run there; a failure to start is reported on the calling thread, before browse()
 * returns.
 */
#include "platform/BonjourBrowser.h"

#include "platform/posix/DNSServiceLoop.h"

#include <atomic>
#include <dns_sd.h>

namespace quorvel::platform {

namespace {

class DNSServiceBrowser : public BonjourBrowser {
public:
    explicit DNSServiceBrowser(Handlers handlers) : m_handlers(std::move(handlers)) {}

    void start(const std::string& type) {
        DNSServiceRef ref = nullptr;
        DNSServiceErrorType error =
            DNSServiceBrowse(&ref, 0, kDNSServiceInterfaceIndexAny, type.c_str(), nullptr, &reply, this);
        if (error != kDNSServiceErr_NoError) {
            fail(error);
            return;
        }
        m_loop = std::make_unique<DNSServiceLoop>(ref, [this](const std::string& reason) { fail(reason); });
    }

private:
    static void DNSSD_API reply(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType error,
                                const char* name, const char*, const char*, void* context) {
        auto* self = static_cast<DNSServiceBrowser*>(context);
        if (error != kDNSServiceErr_NoError) {
            self->fail(error);
            return;
        }
        // Additions alone are passed on: a reply about a service that went away lacks the Add flag
        // and is dropped, as is one that comes after a failure.
        if ((flags & kDNSServiceFlagsAdd) && !self->m_failed && self->m_handlers.found)
            self->m_handlers.found(name ? name : "");
    }

    void fail(DNSServiceErrorType error) {
        if (error == dnsServicePolicyDenied) {
            // exchange() lets the first failure through, so refused or failed is called once at
            // most.
            if (!m_failed.exchange(true) && m_handlers.refused)
                m_handlers.refused();
            return;
        }
        fail(dnsServiceErrorText(error));
    }
    void fail(const std::string& reason) {
        if (!m_failed.exchange(true) && m_handlers.failed)
            m_handlers.failed(reason);
    }

    Handlers m_handlers;
    std::atomic<bool> m_failed{false};
    // Declared last and so destroyed first: its destructor joins the thread before the handlers
    // and the flag go away.
    std::unique_ptr<DNSServiceLoop> m_loop;
};

} // namespace

std::unique_ptr<BonjourBrowser> BonjourBrowser::browse(const std::string& type, Handlers handlers) {
    auto browser = std::make_unique<DNSServiceBrowser>(std::move(handlers));
    browser->start(type);
    return browser;
}

} // namespace quorvel::platform
