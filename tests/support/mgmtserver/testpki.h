#pragma once

#include <string>

namespace QelTest {

// Certificates made with the openssl command line for the TLS tests: a test CA,
// a server certificate it signs for "localhost" and 127.0.0.1, a self-signed
// certificate for the same names, and a CA-signed one for another host.
struct TestPki {
    std::string directory;
    std::string caCertificate;
    std::string serverCertificate;
    std::string serverKey;
    std::string selfSignedCertificate;
    std::string selfSignedKey;
    std::string wrongHostCertificate;
    std::string wrongHostKey;

    // Writes a fresh set into directory (which must exist). Throws on failure.
    static TestPki Create(const std::string& directory);
};

// One set per process, in a temporary directory removed at exit.
const TestPki& SharedTestPki();

}  // namespace QelTest
