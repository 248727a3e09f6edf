/*
 * Takes TLSIdentity through generation, reloading, rotation, damage and repair, with real files in
 * a temporary folder and the system's openssl tool. In the fixture each make() builds a new
 * TLSIdentity over the same folder, as a new start of the program would, so one instance hands its
 * state to the next only through the files and the Config. pipelinePin and bundleAlgorithms
 * examine those files without going through TLSIdentity, which gives the tests a second opinion on
 * the pin and on the sealing.
 */
#include "identity/TLSIdentity.h"

#include "TempDirectory.h"
#include "identity/IdentityBundle.h"
#include "platform/Files.h"
#include "platform/Process.h"

#include <gtest/gtest.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <sys/stat.h>

using namespace quorvel;

namespace {

struct IdentityFixture : ::testing::Test {
    test::TempDirectory dir;
    Config config{dir.path()};
    std::optional<std::string> computer = "Jane's MacBook Pro";
    std::vector<std::string> addresses = {"192.168.1.20"};
    std::optional<std::string> tailscale;

    // The lambdas read the fixture's fields when they are called, so a test can change computer,
    // addresses or tailscale and the next query sees the new value.
    TLSIdentity::Environment environment() {
        TLSIdentity::Environment e;
        e.computerName = [this] { return computer; };
        e.interfaceAddresses = [this] { return addresses; };
        e.tailscaleDNSName = [this] { return tailscale; };
        return e;
    }
    std::unique_ptr<TLSIdentity> make() {
        return std::make_unique<TLSIdentity>(config, dir.path() + "/tls", environment());
    }
};

unsigned modeOf(const std::string& path) {
    // Zeroed first, so a file that cannot be examined yields mode 0, which no test expects.
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// The pipeline the fingerprint is defined by, run through the shell for comparison.
std::string pipelinePin(const std::string& certificate) {
    // The path stands between single quotes in the shell command, so it must not contain one
    // itself.
    auto r = platform::runProcess(
        "/bin/sh", {"-c", "/usr/bin/openssl x509 -in '" + certificate +
                              "' -pubkey -noout | /usr/bin/openssl pkey -pubin -outform der | "
                              "/usr/bin/openssl dgst -sha256 -binary | /usr/bin/openssl base64"});
    EXPECT_TRUE(r) << r.error().description();
    std::string out = r ? r->standardOutput : "";
    // The base64 tool ends its output with a newline, which the fingerprint does not have.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// The algorithms a bundle is sealed with, as OpenSSL names them: its MAC's digest, then each encrypted
// part's scheme ("sha256 PBES2 PBES2"); "unreadable" when it does not decode.
std::string bundleAlgorithms(const std::string& bytes) {
    // d2i_PKCS12 moves the pointer it is given past what it has read, so it gets a separate
    // variable.
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    PKCS12* bundle = d2i_PKCS12(nullptr, &data, static_cast<long>(bytes.size()));
    if (!bundle)
        return "unreadable";
    const X509_ALGOR* mac = nullptr;
    // The get0 calls hand out pointers into the bundle. They are not freed here, and the names
    // must be copied out before PKCS12_free.
    PKCS12_get0_mac(nullptr, &mac, nullptr, nullptr, bundle);
    const ASN1_OBJECT* macObject = nullptr;
    if (mac)
        X509_ALGOR_get0(&macObject, nullptr, nullptr, mac);
    std::string names = macObject ? OBJ_nid2sn(OBJ_obj2nid(macObject)) : "no-mac";
    auto addAlgorithm = [&](const X509_ALGOR* algorithm) {
        const ASN1_OBJECT* object = nullptr;
        X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
        names += std::string(" ") + OBJ_nid2sn(OBJ_obj2nid(object));
    };
    // Null when the contents cannot be unpacked; the loop is then skipped and the result holds the
    // MAC's digest alone.
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(bundle);
    for (int i = 0; safes && i < sk_PKCS7_num(safes); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes, i);
        if (OBJ_obj2nid(safe->type) == NID_pkcs7_encrypted) {
            // The scheme is stored in the clear next to the encrypted data, so no password is
            // needed to read it.
            addAlgorithm(safe->d.encrypted->enc_data->algorithm);
            continue;
        }
        // The key travels in a shrouded bag inside a plain part.
        STACK_OF(PKCS12_SAFEBAG)* bags = PKCS12_unpack_p7data(safe);
        for (int j = 0; bags && j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
            const X509_SIG* shrouded = PKCS12_SAFEBAG_get0_pkcs8(sk_PKCS12_SAFEBAG_value(bags, j));
            // Null means that this bag holds something other than a shrouded key.
            if (!shrouded)
                continue;
            const X509_ALGOR* algorithm = nullptr;
            X509_SIG_get0(shrouded, &algorithm, nullptr);
            addAlgorithm(algorithm);
        }
        // Unpacked stacks belong to this function, unlike the get0 results. pop_free accepts null,
        // which is what a part that could not be unpacked leaves.
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    PKCS12_free(bundle);
    return names;
}

} // namespace

TEST_F(IdentityFixture, FirstUseGeneratesTheFourFilesAndAPinClientsCanCheck) {
    auto identity = make();
    auto fingerprint = identity->fingerprint();
    ASSERT_TRUE(fingerprint);
    // A SHA-256 digest has 32 bytes, which base64 writes as 11 groups of 4 characters, padding
    // included.
    EXPECT_EQ(fingerprint->size(), 44u);
    EXPECT_EQ(*fingerprint, pipelinePin(identity->certificatePath()));
    // The three files that hold secrets are readable and writable by their owner alone; the
    // certificate is public, so only its existence is checked.
    EXPECT_EQ(modeOf(identity->keyPath()), 0600u);
    EXPECT_EQ(modeOf(identity->bundlePath()), 0600u);
    EXPECT_EQ(modeOf(identity->keychainPath()), 0600u);
    EXPECT_TRUE(std::filesystem::exists(identity->certificatePath()));
    EXPECT_EQ(config.settings().tlsKeychainPassword->size(), 32u);

    // The bundle carries the friendly name and opens with the stored password.
    platform::ProcessOptions withPassword;
    // The tool takes the password from its environment (env:PW), which keeps it out of the
    // argument list.
    withPassword.environment = {{"PW", *config.settings().tlsKeychainPassword}};
    auto info = platform::runProcess(
        "/usr/bin/openssl", {"pkcs12", "-in", identity->bundlePath(), "-nokeys", "-passin", "env:PW"},
        withPassword);
    ASSERT_TRUE(info && info->succeeded());
    EXPECT_NE(info->standardOutput.find("friendlyName: Quorvel"), std::string::npos);
    // Whatever the tool's defaults: PBES2 (AES-256-CBC) for the certificate's part and the key, SHA-256 for
    // the MAC.
    EXPECT_EQ(bundleAlgorithms(*platform::readFile(identity->bundlePath())), "SHA256 PBES2 PBES2");

    auto text = platform::runProcess("/usr/bin/openssl",
                                     {"x509", "-in", identity->certificatePath(), "-noout", "-text"});
    ASSERT_TRUE(text);
    // The names come in a fixed order: the two local ones, the computer's name made fit for DNS,
    // then the interface addresses. The fixture sets no tailscale name, so none follows.
    EXPECT_NE(text->standardOutput.find(
                  "DNS:localhost, IP Address:127.0.0.1, DNS:Janes-MacBook-Pro, IP Address:192.168.1.20"),
              std::string::npos);
    EXPECT_NE(text->standardOutput.find("prime256v1"), std::string::npos);
    // An EC key signs; it never enciphers a key.
    EXPECT_NE(text->standardOutput.find("X509v3 Key Usage: critical\n                Digital Signature\n"),
              std::string::npos)
        << text->standardOutput;

    auto validity = identity->validity();
    ASSERT_TRUE(validity);
    EXPECT_EQ(
        std::chrono::duration_cast<std::chrono::hours>(validity->notAfter - validity->notBefore).count(),
        825 * 24);
    auto now = std::chrono::system_clock::now();
    EXPECT_LT(std::chrono::abs(now - validity->notBefore), std::chrono::minutes(5));
}

TEST_F(IdentityFixture, ASecondProcessLoadsTheSameIdentityAndRegenerateReplacesIt) {
    std::string first = *make()->fingerprint();
    auto again = make();
    EXPECT_EQ(*again->fingerprint(), first);
    std::string rotated = again->regenerate().value();
    EXPECT_NE(rotated, first);
    // The instance that rotated must itself answer with the new pin, in fingerprint and in
    // certificateInfo, and not with the one it had loaded before.
    EXPECT_EQ(*again->fingerprint(), rotated);
    EXPECT_EQ(again->certificateInfo().fingerprint, rotated);
}

// macOS's /usr/bin/openssl is LibreSSL, whose pkcs12 -export seals the certificate with RC2-40 (OpenSSL's
// -legacy writes the same); OpenSSL 3 cannot decrypt that. Such a bundle is written again from the same key
// and certificate: the pin and the token stay, so no PC has to pair again.
TEST_F(IdentityFixture, ABundleSealedTheWayLibreSSLDoesLoadsAndKeepsThePairing) {
    // Creates a sound set first; its bundle is then overwritten with one sealed the old way, from
    // the same key, certificate and password.
    auto first = make();
    const std::string fingerprint = *first->fingerprint();
    // A copy, to be compared with the settings after the repair.
    const Config::Settings before = config.settings();
    platform::ProcessOptions withPassword;
    withPassword.environment = {{"PW", *before.tlsKeychainPassword}};
    std::vector<std::string> exportArguments = {
        "pkcs12", "-export",           "-inkey",   first->keyPath(), "-in",   first->certificatePath(),
        "-out",   first->bundlePath(), "-passout", "env:PW",         "-name", "Quorvel"};
    auto legacy = exportArguments;
    // Position 2 is just behind "-export", among the options of the pkcs12 command.
    legacy.insert(legacy.begin() + 2, "-legacy");
    auto sealed = platform::runProcess("/usr/bin/openssl", legacy, withPassword);
    // LibreSSL knows no -legacy: what it writes by default is what is wanted.
    if (!sealed || !sealed->succeeded())
        sealed = platform::runProcess("/usr/bin/openssl", exportArguments, withPassword);
    ASSERT_TRUE(sealed && sealed->succeeded()) << (sealed ? sealed->standardError : "");
    const std::string legacyBytes = *platform::readFile(first->bundlePath());
    // Conditions for the test and not results of it: the bundle must really carry the old
    // algorithms and be undecryptable here, or the repair below would never be exercised.
    ASSERT_EQ(bundleAlgorithms(legacyBytes), "SHA1 PBE-SHA1-RC2-40 PBE-SHA1-3DES");
    ASSERT_EQ(IdentityBundle::read(legacyBytes, *before.tlsKeychainPassword),
              IdentityBundle::Reading::undecryptable)
        << "this library reads RC2 here, so the bundle shows no fault";

    // A new instance has to meet the old bundle on disk; the first one was already loaded before
    // the bundle was replaced.
    auto next = make();
    auto loaded = next->identity();
    ASSERT_TRUE(loaded) << loaded.error().description();
    EXPECT_EQ(loaded->fingerprint, fingerprint);
    EXPECT_EQ(pipelinePin(next->certificatePath()), fingerprint);
    EXPECT_EQ(config.settings().token, before.token);
    // The repaired bundle is sealed with the password already stored, so the settings need no
    // change.
    EXPECT_EQ(config.settings().tlsKeychainPassword, before.tlsKeychainPassword);
    const std::string rewritten = *platform::readFile(next->bundlePath());
    EXPECT_EQ(bundleAlgorithms(rewritten), "SHA256 PBES2 PBES2");
    EXPECT_EQ(modeOf(next->bundlePath()), 0600u);
    // The next start reads it as it is.
    EXPECT_EQ(*make()->fingerprint(), fingerprint);
    // Sealing draws new random salts, so a bundle written again would differ. Equal bytes show
    // that this start left it alone.
    EXPECT_EQ(*platform::readFile(next->bundlePath()), rewritten);
}

TEST_F(IdentityFixture, DamagedSetsFailWithTheirOwnMessages) {
    std::string first = *make()->fingerprint();
    // The bundle is still there, so this counts as a damaged set: it is reported as an error and
    // no new identity quietly takes its place.
    std::filesystem::remove(dir.path() + "/tls/certificate.pem");
    auto noKey = make()->identity();
    ASSERT_FALSE(noKey);
    EXPECT_EQ(noKey.error().kind(), Error::Kind::storage);
    EXPECT_EQ(noKey.error().description(), "The certificate did not contain a usable key");
    // validity and certificateInfo have no error to return: the first comes back empty, the second
    // with an empty fingerprint.
    EXPECT_FALSE(make()->validity());
    EXPECT_EQ(make()->certificateInfo().toJSON().dump(), R"({"fingerprint":""})");

    // With the bundle gone as well, a new identity is generated. The pin is a digest of the public
    // key, so a different pin means a new key, although the old key file was not removed.
    std::filesystem::remove(dir.path() + "/tls/identity.p12");
    EXPECT_NE(*make()->fingerprint(), first);

    // Now the files are whole, but the password that opens the bundle is lost.
    EXPECT_TRUE(config.mutate([&](Config::Settings& s) { s.tlsKeychainPassword = std::nullopt; }));
    auto sealed = make()->identity();
    ASSERT_FALSE(sealed);
    // rfind from position 0 asks whether the text starts with this prefix; the status number after
    // it is left open.
    EXPECT_EQ(sealed.error().description().rfind("Could not load the certificate (OSStatus ", 0), 0u)
        << sealed.error().description();
}

TEST_F(IdentityFixture, AMissingToolFailsGenerationWithItsStep) {
    auto e = environment();
    // Nothing exists at this path, so generation stops at its first step, the key. Both ways into
    // generation, first use and regenerate, must report it in the same words.
    e.opensslPath = dir.path() + "/no-such-openssl";
    TLSIdentity identity(config, dir.path() + "/tls", e);
    auto generated = identity.identity();
    ASSERT_FALSE(generated);
    EXPECT_EQ(generated.error().kind(), Error::Kind::unavailable);
    EXPECT_EQ(generated.error().description(), "Could not create a certificate: key generation failed");
    auto rotated = identity.regenerate();
    ASSERT_FALSE(rotated);
    EXPECT_EQ(rotated.error().description(), "Could not create a certificate: key generation failed");
    // fingerprint carries no error: it turns the failure into an empty optional.
    EXPECT_FALSE(identity.fingerprint());
}

TEST_F(IdentityFixture, APasswordThatCannotBeSavedSealsNoBundle) {
    // The support folder gone, config.json cannot be written: a bundle sealed now could not be opened by
    // the next start.
    Config unsaved(dir.path() + "/support");
    // Removed only after the Config is built, so that its constructor cannot bring the folder
    // back.
    std::filesystem::remove_all(dir.path() + "/support");
    TLSIdentity identity(unsaved, dir.path() + "/tls", environment());
    auto generated = identity.identity();
    ASSERT_FALSE(generated);
    EXPECT_EQ(generated.error().description(),
              "Could not create a certificate: the key-store password could not be saved");
    // The password must be saved before the bundle is sealed, so a failed save leaves no bundle
    // behind.
    EXPECT_FALSE(std::filesystem::exists(identity.bundlePath()));
}

TEST_F(IdentityFixture, SubjectAlternativeNames) {
    // The dot becomes a hyphen, and without interface addresses the list ends with the computer's
    // name.
    computer = "Mac.local";
    addresses = {};
    EXPECT_EQ(make()->subjectAlternativeNames(),
              (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1", "DNS:Mac-local"}));
    // Neither the non-ASCII letter nor the exclamation mark survives, so the computer adds no name
    // at all. The tailscale name "ab" is left out as well, while "a-b" below is accepted.
    computer = "\xC3\xBC!";
    tailscale = "ab";
    EXPECT_EQ(make()->subjectAlternativeNames(), (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1"}));
    tailscale = "a-b";
    // Addresses keep the order in which they were given, and the tailscale name comes after them.
    addresses = {"192.168.1.20", "100.101.102.103"};
    EXPECT_EQ(make()->subjectAlternativeNames(),
              (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1", "IP:192.168.1.20",
                                        "IP:100.101.102.103", "DNS:a-b"}));
    // Unlike the computer's name, a tailscale name keeps its dots: it is a full DNS name already.
    tailscale = "mac.tail1234.ts.net";
    EXPECT_EQ(make()->subjectAlternativeNames().back(), "DNS:mac.tail1234.ts.net");
}

TEST(DNSSafe, Table) {
    struct Case {
        std::optional<std::string> in;
        std::optional<std::string> out;
    };
    // 70 characters: 1 + 61 + 2 + 6. Cut to the 63 that a DNS label may have, it would end in the
    // first hyphen; that is trimmed too, which leaves 62. So hyphens have to be trimmed after the
    // cut.
    std::string seventy = "a" + std::string(61, 'b') + "--" + std::string(6, 'c');
    // Apostrophes and non-ASCII letters vanish, while dots and spaces turn into hyphens. Two
    // spaces give two hyphens, as in "Bro--PC", whose outer hyphens are trimmed. A name with
    // nothing left gives no value, just like an absent one.
    for (const auto& c : std::vector<Case>{{"Jane's MacBook Pro", "Janes-MacBook-Pro"},
                                           {"Mac.local", "Mac-local"},
                                           {"-B\xC3\xBCro  PC-", "Bro--PC"},
                                           {"!!!", std::nullopt},
                                           {std::nullopt, std::nullopt},
                                           {seventy, "a" + std::string(61, 'b')}})
        EXPECT_EQ(TLSIdentity::dnsSafe(c.in), c.out) << c.in.value_or("(absent)");
}
