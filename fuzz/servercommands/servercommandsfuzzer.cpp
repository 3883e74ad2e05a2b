// Feeds arbitrary bytes, read as a server reply's JSON, to the readers of server
// commands: the command reader, the custom-command parser and the file-request
// parsers. Every failure must be an exception; crashes, leaks and undefined
// behaviour are findings.
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "agent/commands/customcmd/customcommand.h"
#include "agent/commands/filereqs/filerequests.h"
#include "agent/commands/servercmd/servercommand.h"
#include "fuzz/support/fuzzcrypto.h"

namespace {

using FuzzSupport::FuzzCrypto;

template <class F>
void Guarded(F&& f) {
    try {
        f();
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Poco::JSON::Object::Ptr reply;
    try {
        Poco::JSON::Parser parser;
        reply = parser.parse(std::string(reinterpret_cast<const char*>(data), size))
                    .extract<Poco::JSON::Object::Ptr>();
    } catch (const std::exception&) {
        return 0;
    }
    FuzzCrypto crypto;
    Guarded([&] {
        const auto commands = reply->get("commands").extract<Poco::JSON::Array::Ptr>();
        for (std::size_t i = 0; i < commands->size() && i < 64; ++i) {
            Guarded([&] {
                const auto element = commands->get(i).extract<Poco::JSON::Object::Ptr>();
                QelApp::CmdWatcher::ServerCommand command;
                Guarded([&] { command = QelApp::CmdWatcher::ParseServerCommand(*element); });
                Guarded([&] {
                    const auto payload = element->get("payload").extract<Poco::JSON::Object::Ptr>();
                    Guarded([&] { Qel::CustomCmd::ParseCustomCommand(payload, crypto); });
                    Guarded([&] { Qel::FileReqs::ParseFileInfoRequest(payload); });
                    Guarded([&] { Qel::FileReqs::ParseFileDeleteRequest(payload); });
                });
            });
        }
    });
    return 0;
}
