#include "identity/TLSIdentity.h"

#include "base/Encoding.h"
#include "base/Log.h"
#include "base/Text.h"
#include "identity/IdentityBundle.h"
#include "identity/NetworkInfo.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/SystemInfo.h"

#include <cstdio>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace quorvel {

namespace {
// Status numbers of the platform key store, kept so that messages read the same everywhere.
constexpr int32_t statusAuthFailed = -25293; // wrong passphrase
constexpr int32_t statusDecode = -26275;     // not a bundle

Error generationFailed(const std::string& what) {
    return Error::unavailable("Could not create a certificate: " + what);
}
Error importFailed(int32_t status) {
    return Error::storage("Could not load the certificate (OSStatus " + std::to_string(status) + ")");
}
Error keychainFailed(int32_t status) {
    return Error::storage("Could not create the key store (OSStatus " + std::to_string(status) + ")");
}
Error noIdentity() {
    return Error::storage("The certificate did not contain a usable key");
}

// Absent when any part is off. sscanf must fill all seven fields, and the count from %n must equal
// the string's length, so trailing text is refused. In the example below, %u skips the padding
// space and reads day 5.
std::optional<Date> parseToolDate(const std::string& value) {
    // "MMM d HH:mm:ss yyyy zzz", e.g. "Mar  5 14:07:09 2026 GMT" (single-digit days padded with a space).
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Each holds one byte more than its width in the format, 3 and 7, for the terminator sscanf
    // writes.
    char month[4] = {}, zone[8] = {};
    unsigned day = 0, hour = 0, minute = 0, second = 0;
    int year = 0;
    int consumed = 0;
    if (std::sscanf(value.c_str(), "%3s %u %u:%u:%u %d %7s%n", month, &day, &hour, &minute, &second, &year,
                    zone, &consumed) != 7 ||
        static_cast<size_t>(consumed) != value.size())
        return std::nullopt;
    std::string z(zone);
    if (z != "GMT" && z != "UTC")
        return std::nullopt;
    // Stays 0 when no name matches, which the test below refuses; "Mar" at index 2 gives 3.
    unsigned m = 0;
    for (unsigned i = 0; i < 12; ++i)
        if (std::string_view(month) == months[i])
            m = i + 1;
    using namespace std::chrono;
    // ok() refuses days the month does not have, such as Feb 30. A second of 60 passes as a leap
    // second and rolls into the next minute in the sum.
    year_month_day ymd{std::chrono::year{year}, std::chrono::month{m}, std::chrono::day{day}};
    if (!m || !ymd.ok() || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    return sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second);
}
} // namespace

Json CertificateInfo::toJSON() const {
    return JSONObject()
        .set("fingerprint", fingerprint)
        .set("notBefore", notBefore)
        .set("notAfter", notAfter)
        .json();
}

// The sources are wrapped as functions, so the machine is asked again each time names are
// collected and not once at construction.
TLSIdentity::Environment TLSIdentity::Environment::system() {
    Environment e;
    e.computerName = [] { return platform::computerName(); };
    e.interfaceAddresses = [] {
        std::vector<std::string> out;
        for (const auto& i : NetworkInfo::localAddresses())
            out.push_back(i.address);
        return out;
    };
    e.tailscaleDNSName = [] { return NetworkInfo::tailscaleDNSName(); };
    return e;
}

// Touches no file and runs no tool; the first identity() does that. The config is held by
// reference and must outlive this object.
TLSIdentity::TLSIdentity(Config& config, std::string tlsDirectory, Environment environment)
    : m_config(config), m_directory(std::move(tlsDirectory)), m_environment(std::move(environment)) {}

// Reduces a name to a single DNS label: ASCII letters, digits and hyphens stay, a space or dot
// becomes a hyphen, and other characters are dropped. "Studio Mac (2).local" becomes
// "Studio-Mac-2-local". Absent when nothing is left.
std::optional<std::string> TLSIdentity::dnsSafe(const std::optional<std::string>& name) {
    if (!name)
        return std::nullopt;
    static constexpr std::string_view allowed =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-";
    std::string out;
    for (char c : *name) {
        if (allowed.find(c) != std::string_view::npos && c != '\0')
            out.push_back(c);
        else if (c == ' ' || c == '.')
            out.push_back('-');
    }
    out = std::string(Text::trimmed(out, "-"));
    // DNS allows 63 characters in a label. The cut can expose a hyphen at the new end that the
    // trim above did not see, so the tail is trimmed again.
    if (out.size() > 63) {
        out.resize(63);
        while (!out.empty() && out.back() == '-')
            out.pop_back();
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

// The two loopback names are always there; the others depend on what the environment reports at
// the time of the call. A computer name with no usable character is left out.
std::vector<std::string> TLSIdentity::subjectAlternativeNames() {
    std::vector<std::string> names = {"DNS:localhost", "IP:127.0.0.1"};
    if (auto host = dnsSafe(m_environment.computerName()))
        names.push_back("DNS:" + *host);
    for (const auto& address : m_environment.interfaceAddresses())
        names.push_back("IP:" + address);
    // The safe form decides whether the name is listed, but the reported name is what goes in,
    // because its dots matter: "box.example.net" would turn into "box-example-net", a different
    // host. The name is asked for a second time, and the safe form stands in if that answer is
    // absent.
    auto safe = dnsSafe(m_environment.tailscaleDNSName());
    if (safe && (safe->find('-') != std::string::npos || safe->size() >= 3)) {
        auto reported = m_environment.tailscaleDNSName();
        names.push_back("DNS:" + (reported ? *reported : *safe));
    }
    return names;
}

// Hashes the public key and not the whole certificate, so the pin belongs to the key: another
// certificate for the same key would have the same pin. Absent when the file cannot be opened or
// holds no readable PEM certificate.
std::optional<std::string> TLSIdentity::publicKeyPin(const std::string& certificatePath) {
    FILE* file = std::fopen(certificatePath.c_str(), "rb");
    if (!file)
        return std::nullopt;
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!certificate) {
        // OpenSSL keeps errors in a queue per thread, and an entry left there could be taken for
        // the failure of a later TLS call on this thread.
        ERR_clear_error();
        return std::nullopt;
    }
    std::optional<std::string> pin;
    unsigned char* der = nullptr;
    // With a null pointer i2d_PUBKEY allocates the buffer itself, so it is given back with
    // OPENSSL_free below. The key is only borrowed from the certificate and must not be freed
    // separately.
    int length = i2d_PUBKEY(X509_get0_pubkey(certificate), &der);
    if (length > 0) {
        auto digest = Encoding::sha256({der, static_cast<size_t>(length)});
        pin = Encoding::base64(digest);
    }
    OPENSSL_free(der);
    X509_free(certificate);
    ERR_clear_error();
    return pin;
}

// A new password is 24 random bytes, which make 32 Base64 characters. Loading calls this too: if
// the saved password has gone, a new one is stored that does not open the old bundle, and loading
// fails with statusAuthFailed.
Result<std::string> TLSIdentity::keychainPassword() {
    if (auto stored = m_config.settings().tlsKeychainPassword)
        return *stored;
    std::string password = Encoding::base64(Encoding::secureRandomBytes(24));
    // A bundle sealed with a password that was not saved could never be opened again.
    if (auto stored = m_config.mutate([&](Config::Settings& s) { s.tlsKeychainPassword = password; });
        !stored)
        return generationFailed("the key-store password could not be saved");
    return password;
}

Result<void> TLSIdentity::generateLocked() {
    // A folder that cannot be made, or a file that cannot be removed, fails the openssl step that follows.
    (void)platform::createDirectories(m_directory, 0700);
    for (const auto& path : {keychainPath(), certificatePath(), keyPath(), bundlePath()})
        (void)platform::removeFile(path);

    std::string joined;
    for (const auto& name : subjectAlternativeNames())
        joined += (joined.empty() ? "" : ",") + name;

    auto run = [&](const std::vector<std::string>& arguments, const platform::ProcessOptions& options = {}) {
        auto result = platform::runProcess(m_environment.opensslPath, arguments, options);
        return result && result->succeeded();
    };
    if (!run({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", keyPath()}))
        return generationFailed("key generation failed");
    if (!run({"req", "-x509", "-new", "-key", keyPath(), "-out", certificatePath(), "-days", "825", "-subj",
              "/CN=Quorvel/O=Quorvel", "-addext", "subjectAltName=" + joined, "-addext",
              "basicConstraints=critical,CA:FALSE", "-addext", "keyUsage=critical,digitalSignature",
              "-addext", "extendedKeyUsage=serverAuth"}))
        return generationFailed("certificate generation failed");
    auto password = keychainPassword();
    if (!password)
        return password.error();
    // Packed by the linked OpenSSL with named algorithms: what the system's tool writes by default may be
    // what this library cannot read.
    if (!IdentityBundle::write(bundlePath(), keyPath(), certificatePath(), *password))
        return generationFailed("could not package the key");
    // The private key must not stay readable by others (the bundle is written 0600).
    if (auto protectedFile = platform::setPermissions(keyPath(), 0600); !protectedFile)
        return generationFailed(protectedFile.error().description());
    return {};
}

Result<TLSIdentity::Loaded> TLSIdentity::loadLocked() {
    auto storedPassword = keychainPassword();
    if (!storedPassword)
        return storedPassword.error();
    const std::string& password = *storedPassword;

    // This system has no key store: "relay.keychain" is remade at every load as the checked copy of the
    // bundle, and the server presents the key and certificate of the PEM files.
    // Absent or not, it is written again below from the bundle.
    (void)platform::removeFile(keychainPath());
    auto bundle = platform::readFile(bundlePath());
    if (!bundle)
        return Error(Error::Kind::storage,
                     "The certificate bundle could not be read: " + bundle.error().code().message(),
                     bundle.error().code());

    switch (IdentityBundle::read(*bundle, password)) {
    case IdentityBundle::Reading::readable:
        break;
    case IdentityBundle::Reading::notABundle:
        return importFailed(statusDecode);
    case IdentityBundle::Reading::wrongPassword:
        return importFailed(statusAuthFailed);
    case IdentityBundle::Reading::withoutIdentity:
        return importFailed(0);
    case IdentityBundle::Reading::undecryptable: {
        // Sealed with our password by a tool whose algorithms this library cannot decrypt (LibreSSL's
        // pkcs12 seals the certificate with RC2-40). It holds the key and certificate of the PEM files, which
        // the server presents and the pin is made from, so writing it again from them keeps every pairing.
        if (auto rewritten = IdentityBundle::write(bundlePath(), keyPath(), certificatePath(), password);
            !rewritten) {
            Log::write("%@", {rewritten.error().description()});
            return noIdentity();
        }
        Log::write("the certificate bundle used algorithms this build cannot read; it was written again "
                   "from the same key and certificate");
        bundle = platform::readFile(bundlePath());
        if (!bundle || IdentityBundle::read(*bundle, password) != IdentityBundle::Reading::readable)
            return noIdentity();
        break;
    }
    }
    if (!platform::writeFileAtomically(keychainPath(), *bundle, 0600))
        return keychainFailed(-1);

    auto fingerprint = publicKeyPin(certificatePath());
    if (!fingerprint)
        return noIdentity();

    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!context)
        return noIdentity();
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    // TLS 1.2 offers only forward-secret AEAD suites, in the server's order; TLS 1.3 keeps its defaults.
    SSL_CTX_set_cipher_list(context.get(), "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                           "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                           "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
    // A peer's bare TCP close after its request is read as the end of its input, not as a fatal error that
    // would fail the answer's write.
    SSL_CTX_set_options(context.get(), SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Idle connections give their TLS buffers back; many paired clients keep connections open.
    SSL_CTX_set_mode(context.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                        SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    bool ok = SSL_CTX_use_certificate_chain_file(context.get(), certificatePath().c_str()) == 1 &&
              SSL_CTX_use_PrivateKey_file(context.get(), keyPath().c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_check_private_key(context.get()) == 1;
    ERR_clear_error();
    if (!ok)
        return noIdentity();
    return Loaded{context, *fingerprint};
}

Result<TLSIdentity::Loaded> TLSIdentity::reloadLocked(bool generate) {
    // Nothing stays cached that the files on disk no longer hold.
    m_cached.reset();
    // Without generation the files are taken as they are, so a damaged bundle keeps failing until
    // regenerate() replaces it.
    if (generate) {
        if (auto generated = generateLocked(); !generated)
            return generated.error();
    }
    auto loaded = loadLocked();
    if (!loaded)
        return loaded.error();
    m_cached = *loaded;
    return *m_cached;
}

// The cache check, generation and loading are one block on the queue, so simultaneous first
// callers do not both generate: once the first succeeds, the second finds the cache filled.
Result<TLSIdentity::Loaded> TLSIdentity::identity() {
    return m_queue.sync([&]() -> Result<Loaded> {
        if (m_cached)
            return *m_cached;
        return reloadLocked(!platform::fileExists(bundlePath()));
    });
}

// Can generate the identity as well, so a first call may last as long as three runs of openssl.
Result<TLSOptions> TLSIdentity::listenerOptions() {
    auto loaded = identity();
    if (!loaded)
        return loaded.error();
    return TLSOptions{loaded->context};
}

std::optional<std::string> TLSIdentity::fingerprint() {
    auto loaded = identity();
    if (!loaded)
        return std::nullopt;
    return loaded->fingerprint;
}

// The tool prints lines such as "notBefore=Mar  5 14:07:09 2026 GMT", which are split at the first
// equals sign. If either date is missing or does not parse, the whole answer is absent.
std::optional<TLSIdentity::Validity> TLSIdentity::validity() {
    auto result = platform::runProcess(m_environment.opensslPath,
                                       {"x509", "-in", certificatePath(), "-noout", "-dates"});
    if (!result || !result->succeeded())
        return std::nullopt;
    std::optional<Date> notBefore, notAfter;
    size_t start = 0;
    const std::string& out = result->standardOutput;
    while (start < out.size()) {
        // A last line without a newline moves start to the end of the output, which ends the loop.
        size_t end = out.find('\n', start);
        std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? out.size() : end + 1;
        size_t eq = line.find('=');
        if (line.empty() || eq == std::string::npos || eq == 0 || eq + 1 == line.size())
            continue;
        std::string key = line.substr(0, eq);
        std::string value(Text::trimmed(std::string_view(line).substr(eq + 1), " \t"));
        if (key == "notBefore")
            notBefore = parseToolDate(value);
        else if (key == "notAfter")
            notAfter = parseToolDate(value);
    }
    if (!notBefore || !notAfter)
        return std::nullopt;
    return Validity{*notBefore, *notAfter};
}

// Clients that pinned the old fingerprint no longer match afterwards. Contexts handed out earlier
// go on presenting the old key until their holder asks for new options. A failure does not bring
// the old identity back, because generation begins by removing its files.
Result<std::string> TLSIdentity::regenerate() {
    return m_queue.sync([&]() -> Result<std::string> {
        auto loaded = reloadLocked(true);
        if (!loaded)
            return loaded.error();
        return loaded->fingerprint;
    });
}

// The fingerprint comes first because asking for it may generate the certificate whose dates are
// read next. It is empty when the identity cannot be loaded; the dates can be absent independently
// of it.
CertificateInfo TLSIdentity::certificateInfo() {
    CertificateInfo info;
    info.fingerprint = fingerprint().value_or("");
    if (auto v = validity()) {
        info.notBefore = v->notBefore;
        info.notAfter = v->notAfter;
    }
    return info;
}

} // namespace quorvel
