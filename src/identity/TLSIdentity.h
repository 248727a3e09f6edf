#pragma once

#include "base/JSONCoding.h"
#include "base/Result.h"
#include "base/SerialQueue.h"
#include "http/TLSOptions.h"
#include "settings/Config.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// The API record of the certificate endpoints.
struct CertificateInfo {
    std::string fingerprint;
    std::optional<Date> notBefore;
    std::optional<Date> notAfter;
    Json toJSON() const;
};

// The server's own key and self-signed certificate, made with the openssl tool on first use, and the
// fingerprint (Base64 SHA-256 of the public key) that clients pin.
class TLSIdentity {
public:
    struct Loaded {
        std::shared_ptr<SSL_CTX> context; // presents the identity, TLS 1.2 or later
        std::string fingerprint;
    };
    struct Validity {
        Date notBefore;
        Date notAfter;
    };
    // What the subject alternative names are made from; replaceable in tests.
    struct Environment {
        std::function<std::optional<std::string>()> computerName;
        std::function<std::vector<std::string>()> interfaceAddresses;
        std::function<std::optional<std::string>()> tailscaleDNSName;
        std::string opensslPath = "/usr/bin/openssl";
        static Environment system();
    };

    TLSIdentity(Config& config, std::string tlsDirectory, Environment environment = Environment::system());

    const std::string& directory() const { return m_directory; }
    std::string keyPath() const { return m_directory + "/private-key.pem"; }
    std::string certificatePath() const { return m_directory + "/certificate.pem"; }
    std::string bundlePath() const { return m_directory + "/identity.p12"; }
    std::string keychainPath() const { return m_directory + "/relay.keychain"; }

    // The cached identity, or a generated (when identity.p12 is missing) and loaded one. Generation fails
    // unavailable (the tool or a step of it), loading fails storage (a bundle, certificate or key that
    // cannot be read or used).
    Result<Loaded> identity();
    Result<TLSOptions> listenerOptions();
    // Absent when identity() fails.
    std::optional<std::string> fingerprint();
    // Read from certificate.pem without the queue; never generates.
    std::optional<Validity> validity();
    // A new key and certificate; returns the new fingerprint, or fails as identity() does.
    Result<std::string> regenerate();
    CertificateInfo certificateInfo();

    // The subject alternative names, joined by the caller with ",".
    std::vector<std::string> subjectAlternativeNames();
    static std::optional<std::string> dnsSafe(const std::optional<std::string>& name);
    // Base64 SHA-256 of the certificate's DER SubjectPublicKeyInfo.
    static std::optional<std::string> publicKeyPin(const std::string& certificatePath);

private:
    Result<void> generateLocked();
    Result<Loaded> loadLocked();
    // Generated first when asked, then loaded and cached; nothing is cached when either fails.
    Result<Loaded> reloadLocked(bool generate);
    Result<std::string> keychainPassword();

    Config& m_config;
    std::string m_directory;
    Environment m_environment;
    SerialQueue m_queue{"relay.tls"};
    std::optional<Loaded> m_cached;
};

} // namespace quorvel
