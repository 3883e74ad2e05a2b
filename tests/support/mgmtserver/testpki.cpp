/*
 * Creates a throwaway PKI by running the openssl command line: a test CA, then a server
 * certificate and a wrong-host certificate that it signs, plus a self-signed certificate. Every
 * file goes into one directory under fixed names (ca, server, wronghost, selfsigned with .key and
 * .pem). The CA must be made first because SignedCertificate signs with ca.pem and ca.key.
 * SharedTestPki creates the set once per process in a fresh temporary directory.
 */
#include "tests/support/mgmtserver/testpki.h"

#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Path.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>
#include <Poco/TemporaryFile.h>

#include <stdlib.h>

#include <stdexcept>
#include <vector>

namespace QelTest {

namespace {

// stdout and stderr share one pipe. It is drained before wait so that a verbose child never blocks
// on a full pipe. A nonzero exit throws with the subcommand name and everything openssl printed.
void RunOpenssl(const std::vector<std::string>& args) {
    Poco::Pipe output;
    Poco::ProcessHandle handle = Poco::Process::launch("openssl", args, nullptr, &output, &output);
    Poco::PipeInputStream stream(output);
    std::string text;
    Poco::StreamCopier::copyToString(stream, text);
    if (handle.wait() != 0) {
        throw std::runtime_error("openssl " + args.front() + " failed: " + text);
    }
}

std::string Join(const std::string& directory, const std::string& name) {
    // forDirectory makes directory count as a directory even without a trailing separator.
    return Poco::Path(Poco::Path::forDirectory(directory), name).toString();
}

// Each key is a new P-256 EC key. -nodes writes it unencrypted, so no passphrase is needed to load
// it.
const std::vector<std::string> kEcKey = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};

void SignedCertificate(const TestPki& pki, const std::string& name, const std::string& subjectCn,
                       const std::string& altNames, std::string& certificate, std::string& key) {
    key = Join(pki.directory, name + ".key");
    certificate = Join(pki.directory, name + ".pem");
    const std::string request = Join(pki.directory, name + ".csr");
    const std::string extensions = Join(pki.directory, name + ".ext");
    {
        // The extension file gives the leaf its alternative names and marks it as a non-CA
        // certificate for server use. The block closes the stream before openssl reads the file.
        Poco::FileOutputStream out(extensions);
        out << "subjectAltName=" << altNames << "\n"
            << "basicConstraints=critical,CA:FALSE\n"
            << "extendedKeyUsage=serverAuth\n";
    }
    std::vector<std::string> args = {"req"};
    args.insert(args.end(), kEcKey.begin(), kEcKey.end());
    // This step makes the key and a signing request whose subject is only the given CN.
    args.insert(args.end(), {"-keyout", key, "-out", request, "-subj", "/CN=" + subjectCn});
    RunOpenssl(args);
    // -CAcreateserial lets openssl create the serial file on first use. Every certificate is valid
    // for 2 days.
    RunOpenssl({"x509", "-req", "-in", request, "-CA", pki.caCertificate, "-CAkey",
                Join(pki.directory, "ca.key"), "-CAcreateserial", "-out", certificate, "-days", "2",
                "-sha256", "-extfile", extensions});
}

}  // namespace

TestPki TestPki::Create(const std::string& directory) {
    TestPki pki;
    pki.directory = directory;
    pki.caCertificate = Join(directory, "ca.pem");
    std::vector<std::string> args = {"req", "-x509"};
    args.insert(args.end(), kEcKey.begin(), kEcKey.end());
    args.insert(args.end(),
                {"-keyout", Join(directory, "ca.key"), "-out", pki.caCertificate, "-days", "2",
                 "-subj", "/CN=Test Management CA", "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    RunOpenssl(args);

    // The same names go to the CA-signed server certificate and the self-signed one, so the two
    // differ only in who signed them.
    const std::string loopbackNames = "DNS:localhost,IP:127.0.0.1";
    SignedCertificate(pki, "server", "localhost", loopbackNames, pki.serverCertificate,
                      pki.serverKey);
    SignedCertificate(pki, "wronghost", "other.host.invalid", "DNS:other.host.invalid",
                      pki.wrongHostCertificate, pki.wrongHostKey);

    pki.selfSignedKey = Join(directory, "selfsigned.key");
    pki.selfSignedCertificate = Join(directory, "selfsigned.pem");
    args = {"req", "-x509"};
    args.insert(args.end(), kEcKey.begin(), kEcKey.end());
    args.insert(args.end(),
                {"-keyout", pki.selfSignedKey, "-out", pki.selfSignedCertificate, "-days", "2",
                 "-subj", "/CN=localhost", "-addext", "subjectAltName=" + loopbackNames});
    RunOpenssl(args);
    return pki;
}

const TestPki& SharedTestPki() {
    // A function-local static is initialized once, even with several threads. If initialization
    // throws, the next call tries again.
    static const TestPki pki = [] {
        // Poco's temporary names come from the pid, which tests run in pid namespaces of
        // their own share: each process makes a directory no other can have.
        std::string pattern = Poco::Path::temp() + "qelpki-XXXXXX";
        // mkdtemp replaces the trailing XXXXXX in place and creates the directory atomically.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a directory for the test keys");
        }
        const std::string directory = pattern;
        // The directory is removed when the process exits normally.
        Poco::TemporaryFile::registerForDeletion(directory);
        return TestPki::Create(directory);
    }();
    return pki;
}

}  // namespace QelTest
