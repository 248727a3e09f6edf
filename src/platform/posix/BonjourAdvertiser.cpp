/*
 * Advertises a service over DNS-SD and reports the first failure, if there is one, to the caller's
 * handler. Starting packs the TXT entries, registers the service and gives the connection to a
 * loop, which is kept for as long as the advertiser lives. Errors from packing, from registering,
 * from the daemon's reply and from the loop all meet in one shared failure record.
 */
#include "platform/BonjourAdvertiser.h"

#include "platform/posix/DNSServiceLoop.h"

#include <arpa/inet.h>
#include <atomic>
#include <dns_sd.h>

namespace quorvel::platform {

namespace {

// The handler is shared by the registration's own reply and the loop's lost connection; only the first
// report counts.
struct Failure {
    BonjourAdvertiser::FailureHandler handler;
    std::atomic<bool> reported{false};
    void report(const std::string& reason) {
        // The exchange lets exactly one caller through even when two threads report together; an
        // empty handler is skipped.
        if (!reported.exchange(true) && handler)
            handler(reason);
    }
};

class DNSServiceAdvertiser : public BonjourAdvertiser {
public:
    explicit DNSServiceAdvertiser(FailureHandler onFailure) : m_failure{std::move(onFailure)} {}

    void start(const Service& service) {
        TXTRecordRef txt;
        TXTRecordCreate(&txt, 0, nullptr);
        for (const auto& [key, value] : service.txt) {
            // A length must fit in one byte: without this check, 256 would be cast to 0 and the
            // value silently lost.
            if (value.size() > 255 || TXTRecordSetValue(&txt, key.c_str(), static_cast<uint8_t>(value.size()),
                                                        value.data()) != kDNSServiceErr_NoError) {
                TXTRecordDeallocate(&txt);
                m_failure.report("The TXT entry \"" + key + "\" does not fit a DNS-SD record.");
                return;
            }
        }
        DNSServiceRef ref = nullptr;
        // The port goes in network byte order, and the advertiser itself is the context that the
        // static callback casts back, so it must stay at one address.
        DNSServiceErrorType error =
            DNSServiceRegister(&ref, 0, kDNSServiceInterfaceIndexAny, service.name.c_str(),
                               service.type.c_str(), nullptr, nullptr, htons(service.port),
                               TXTRecordGetLength(&txt), TXTRecordGetBytesPtr(&txt), &registered, this);
        TXTRecordDeallocate(&txt);
        if (error != kDNSServiceErr_NoError) {
            m_failure.report(dnsServiceErrorText(error));
            return;
        }
        m_loop = std::make_unique<DNSServiceLoop>(
            ref, [this](const std::string& reason) { m_failure.report(reason); });
    }

private:
    static void DNSSD_API registered(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error, const char*,
                                     const char*, const char*, void* context) {
        if (error != kDNSServiceErr_NoError)
            static_cast<DNSServiceAdvertiser*>(context)->m_failure.report(dnsServiceErrorText(error));
    }

    Failure m_failure;
    // Last, so that its thread stops before the failure handler goes.
    std::unique_ptr<DNSServiceLoop> m_loop;
};

} // namespace

std::unique_ptr<BonjourAdvertiser> BonjourAdvertiser::advertise(const Service& service,
                                                                FailureHandler onFailure) {
    auto advertiser = std::make_unique<DNSServiceAdvertiser>(std::move(onFailure));
    // A failure here can call the handler before this function returns, and the caller still
    // receives an advertiser, not null.
    advertiser->start(service);
    return advertiser;
}

} // namespace quorvel::platform
