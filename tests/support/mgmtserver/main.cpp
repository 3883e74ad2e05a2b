// qel-mgmt-double: serves the management-server double until SIGINT or SIGTERM.
//   --http            plain HTTP instead of HTTPS
//   --port N          listen on 127.0.0.1:N (default: an ephemeral port)
//   --pki-dir DIR     write the test CA and server certificate into DIR
// Prints "PORT <n>" (and "CA <file>" with HTTPS), then one line per request:
// the method, the URI and the body on one line.
#include <Poco/File.h>
#include <Poco/TemporaryFile.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/support/mgmtserver/mgmtserverdouble.h"
#include "tests/support/mgmtserver/testpki.h"

int main(int argc, char** argv) {
    QelTest::MgmtServerOptions options;
    std::string pkiDirectory;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--http") {
            options.tls = false;
        } else if (arg == "--port" && i + 1 < argc) {
            options.port = static_cast<std::uint16_t>(std::stoi(argv[++i]));
        } else if (arg == "--pki-dir" && i + 1 < argc) {
            pkiDirectory = argv[++i];
        } else {
            std::cerr << "usage: qel-mgmt-double [--http] [--port N] [--pki-dir DIR]\n";
            return 2;
        }
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        std::string caFile;
        if (options.tls) {
            if (pkiDirectory.empty()) pkiDirectory = Poco::TemporaryFile::tempName();
            Poco::File(pkiDirectory).createDirectories();
            const auto pki = QelTest::TestPki::Create(pkiDirectory);
            options.certificateFile = pki.serverCertificate;
            options.privateKeyFile = pki.serverKey;
            caFile = pki.caCertificate;
        }
        QelTest::MgmtServerDouble server(options);
        server.Start();
        std::cout << "PORT " << server.Port() << std::endl;
        if (!caFile.empty()) std::cout << "CA " << caFile << std::endl;

        std::size_t printed = 0;
        int signal = 0;
        timespec slice{0, 200 * 1000 * 1000};
        while (true) {
            signal = sigtimedwait(&signals, nullptr, &slice);
            const auto requests = server.Requests();
            for (; printed < requests.size(); ++printed) {
                const auto& request = requests[printed];
                std::string body = request.body;
                for (char& c : body) {
                    if (c == '\n' || c == '\r') c = ' ';
                }
                std::cout << request.method << " " << request.uri << " " << body << std::endl;
            }
            if (signal == SIGINT || signal == SIGTERM) break;
        }
        server.Stop();
    } catch (const std::exception& e) {
        std::cerr << "qel-mgmt-double: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
