// qel-mgmt-double: serves the management-server double until SIGINT or SIGTERM.
//   --http            plain HTTP instead of HTTPS
//   --port N          listen on 127.0.0.1:N (default: an ephemeral port)
//   --pki-dir DIR     write the test CA and server certificate into DIR
//                     (default: qel-mgmt-double-pki next to this program, and the
//                     CA the agent must trust copied beside it as qel-mgmt-double-ca.pem)
//   --commands FILE   serve the commands of FILE (a JSON array of command objects),
//                     each once; the file is reread when it changes
//   --trust FILE      answer trust requests from FILE ("<fingerprint> <category>"
//                     per line, reread when it changes); without it, and for a
//                     fingerprint it does not name, the category is "Good"
//   --policies DIR    serve get-snapshot and get-policies from DIR (policydirectory.h)
//   --record DIR      append the bodies of answers, dumps, run results and alerts
//                     to DIR/*.jsonl, keep every dump body as DIR/dumps/NNNN-TYPE.json,
//                     and the replies that served commands in DIR/served-commands.jsonl
//   --faults FILE     spoil replies by the schedule in FILE, lines of
//                     "<start s> <duration s> <fault> [path]" (faultschedule.h);
//                     each fault is printed as a "FAULT <time> +<s> ..." line
// Prints "PORT <n>" (and "CA <file>" with HTTPS), then one
// line per request: the method, the URI, the enrolment headers with the
// authentication key masked, and the body on one line.
#include <Poco/File.h>
#include <Poco/Path.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/support/mgmtserver/commandfile.h"
#include "tests/support/mgmtserver/faultschedule.h"
#include "tests/support/mgmtserver/mgmtserverdouble.h"
#include "tests/support/mgmtserver/policydirectory.h"
#include "tests/support/mgmtserver/postrecords.h"
#include "tests/support/mgmtserver/testpki.h"
#include "tests/support/mgmtserver/trustfile.h"

namespace {

std::string ProgramDirectory() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    return Poco::Path(std::string(buffer, static_cast<std::size_t>(n))).parent().toString();
}

}  // namespace

int main(int argc, char** argv) {
    QelTest::MgmtServerOptions options;
    std::string pkiDirectory;
    std::string commandsFile;
    std::string trustFile;
    std::string policiesDirectory;
    std::string recordDirectory;
    std::string faultsFile;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--http") {
            options.tls = false;
        } else if (arg == "--port" && i + 1 < argc) {
            options.port = static_cast<std::uint16_t>(std::stoi(argv[++i]));
        } else if (arg == "--pki-dir" && i + 1 < argc) {
            pkiDirectory = argv[++i];
        } else if (arg == "--commands" && i + 1 < argc) {
            commandsFile = argv[++i];
        } else if (arg == "--trust" && i + 1 < argc) {
            trustFile = argv[++i];
        } else if (arg == "--policies" && i + 1 < argc) {
            policiesDirectory = argv[++i];
        } else if (arg == "--record" && i + 1 < argc) {
            recordDirectory = argv[++i];
        } else if (arg == "--faults" && i + 1 < argc) {
            faultsFile = argv[++i];
        } else {
            std::cerr
                << "usage: qel-mgmt-double [--http] [--port N] [--pki-dir DIR] [--commands FILE]"
                   " [--trust FILE] [--policies DIR] [--record DIR] [--faults FILE]\n";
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
        QelTest::TestPki pki;
        if (options.tls) {
            const bool besideProgram = pkiDirectory.empty();
            const std::string programDirectory = ProgramDirectory();
            if (besideProgram) pkiDirectory = programDirectory + "qel-mgmt-double-pki";
            Poco::File(pkiDirectory).createDirectories();
            pki = QelTest::TestPki::Create(pkiDirectory);
            options.certificateFile = pki.serverCertificate;
            options.privateKeyFile = pki.serverKey;
            caFile = pki.caCertificate;
            if (besideProgram) {
                caFile = programDirectory + "qel-mgmt-double-ca.pem";
                Poco::File(pki.caCertificate).copyTo(caFile);
            }
        }
        std::shared_ptr<QelTest::FaultSchedule> faults;
        if (!faultsFile.empty()) {
            std::ifstream in(faultsFile);
            if (!in) throw std::runtime_error("cannot read " + faultsFile);
            faults = std::make_shared<QelTest::FaultSchedule>(QelTest::ParseFaultSchedule(in),
                                                              QelTest::FaultSchedule::Settings{});
            if (options.tls) {
                options.wrongCertificateFile = pki.selfSignedCertificate;
                options.wrongKeyFile = pki.selfSignedKey;
                options.presentWrongCertificate = [faults] {
                    return faults->PresentWrongCertificate();
                };
            }
        }
        QelTest::MgmtServerDouble server(options);
        if (faults) QelTest::ApplyFaultSchedule(server, faults);
        if (!commandsFile.empty()) {
            auto file = std::make_shared<QelTest::CommandFile>(commandsFile);
            if (recordDirectory.empty()) {
                QelTest::ServeCommandFile(server, file);
            } else {
                server.SetHandler("/api/sensor/lumivane/commands/v2/give",
                                  [file, recordDirectory](const QelTest::RecordedRequest& request) {
                                      auto reply = file->Reply(request);
                                      QelTest::RecordServedCommands(recordDirectory, reply.body);
                                      return reply;
                                  });
            }
        }
        QelTest::ServeTrustFile(server, std::make_shared<QelTest::TrustFile>(trustFile));
        if (!policiesDirectory.empty()) {
            QelTest::ServePolicyDirectory(
                server, std::make_shared<QelTest::PolicyDirectory>(policiesDirectory));
        }
        server.Start();
        std::cout << "PORT " << server.Port() << std::endl;
        if (!caFile.empty()) std::cout << "CA " << caFile << std::endl;

        std::size_t printed = 0;
        int signal = 0;
        timespec slice{0, 200 * 1000 * 1000};
        bool serving = true;
        while (true) {
            signal = sigtimedwait(&signals, nullptr, &slice);
            if (faults) {
                const double at = faults->SecondsAt(QelTest::FaultSchedule::Clock::now());
                faults->Tick(at);
                const bool refuse = faults->Active(QelTest::FaultKind::Refuse, at);
                if (refuse == serving) {
                    if (refuse) {
                        server.Stop();
                    } else {
                        server.Start();
                    }
                    serving = !refuse;
                }
                for (const auto& line : faults->TakeLog()) std::cout << line << std::endl;
            }
            for (const auto& request : server.RequestsSince(printed)) {
                std::cout << QelTest::DescribeRequest(request) << std::endl;
                if (!recordDirectory.empty()) QelTest::RecordPostBody(recordDirectory, request);
                ++printed;
            }
            // A long run keeps every request; only the bodies not printed yet are needed.
            server.ForgetBodiesBefore(printed);
            if (signal == SIGINT || signal == SIGTERM) break;
        }
        if (serving) server.Stop();
    } catch (const std::exception& e) {
        std::cerr << "qel-mgmt-double: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
