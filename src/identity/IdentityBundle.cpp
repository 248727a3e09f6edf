/*
 * Seals a PEM key and certificate into one password-protected file, and tells how far such a file
 * opens with a given password. write replaces the file only after the pair has matched and the
 * whole bundle is encoded in memory. read goes from decoding to MAC to decryption, and the first
 * stage that fails decides the result. Both leave OpenSSL's per-thread error queue empty, so that
 * a failure here is not taken for one of a later OpenSSL call on the same thread.
 */
#include "identity/IdentityBundle.h"

#include "platform/Files.h"

#include <cstdio>
#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace quorvel::IdentityBundle {

namespace {

// OpenSSL's own default count, named so that a change of its defaults changes nothing here.
constexpr int iterations = 2048;

struct Free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(X509* certificate) const { X509_free(certificate); }
    void operator()(PKCS12* bundle) const { PKCS12_free(bundle); }
};
template <class T> using Owned = std::unique_ptr<T, Free>;

// The PEM reader is a parameter, so one body serves keys and certificates. Null means that the
// file did not open or did not parse.
template <class T>
Owned<T> readPEM(const std::string& path, T* (*reader)(FILE*, T**, pem_password_cb*, void*)) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return nullptr;
    Owned<T> value(reader(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    return value;
}

Error unusable(const std::string& why) {
    ERR_clear_error();
    return Error::storage("The certificate bundle could not be written: " + why);
}

} // namespace

Result<void> write(const std::string& bundlePath, const std::string& keyPath,
                   const std::string& certificatePath, const std::string& password) {
    auto key = readPEM<EVP_PKEY>(keyPath, PEM_read_PrivateKey);
    auto certificate = readPEM<X509>(certificatePath, PEM_read_X509);
    if (!key || !certificate)
        return unusable("the key or the certificate cannot be read");
    if (X509_check_private_key(certificate.get(), key.get()) != 1)
        return unusable("the key does not belong to the certificate");
    // No MAC here (-1): it is set below with SHA-256, where PKCS12_create would take SHA-1.
    Owned<PKCS12> bundle(PKCS12_create(password.c_str(), friendlyName, key.get(), certificate.get(), nullptr,
                                       NID_aes_256_cbc, NID_aes_256_cbc, iterations, -1, 0));
    if (!bundle || PKCS12_set_mac(bundle.get(), password.c_str(), static_cast<int>(password.size()), nullptr,
                                  0, iterations, EVP_sha256()) != 1)
        return unusable("OpenSSL could not seal it");
    // Given a null pointer, i2d_PKCS12 allocates the buffer itself, so it is copied and then
    // released with OPENSSL_free.
    unsigned char* der = nullptr;
    int length = i2d_PKCS12(bundle.get(), &der);
    if (length <= 0)
        return unusable("OpenSSL could not encode it");
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    ERR_clear_error();
    if (auto written = platform::writeFileAtomically(bundlePath, bytes, 0600); !written)
        return Error(Error::Kind::storage,
                     "The certificate bundle could not be written: " + written.error().code().message(),
                     written.error().code());
    return {};
}

Reading read(std::string_view bytes, const std::string& password) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    Owned<PKCS12> bundle(d2i_PKCS12(nullptr, &data, static_cast<long>(bytes.size())));
    if (!bundle) {
        ERR_clear_error();
        return Reading::notABundle;
    }
    // Checked apart from the parsing below, because PKCS12_parse returns 0 both for a wrong
    // password and for a cipher it cannot decrypt.
    if (PKCS12_verify_mac(bundle.get(), password.c_str(), static_cast<int>(password.size())) != 1) {
        ERR_clear_error();
        return Reading::wrongPassword;
    }
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    bool parsed = PKCS12_parse(bundle.get(), password.c_str(), &key, &certificate, nullptr) == 1;
    // Owned before any return, so that whatever the parse handed out is freed on each path.
    Owned<EVP_PKEY> ownedKey(key);
    Owned<X509> ownedCertificate(certificate);
    ERR_clear_error();
    if (!parsed)
        return Reading::undecryptable;
    // Parsing also succeeds when the bundle lacks one of the two, and leaves that pointer null.
    return key && certificate ? Reading::readable : Reading::withoutIdentity;
}

} // namespace quorvel::IdentityBundle
