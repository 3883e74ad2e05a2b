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

namespace {

// Implements the crypto interface so ParseCustomCommand can be called. Encryption, hashing and
// UUIDs do nothing and return empty values; DecodeText throws on bad input, so Base64 errors reach
// the guards as exceptions.
class FuzzCrypto : public Framework::Crypto::ICryptoOpsInterface {
public:
    void DecryptFile(const Framework::Crypto::CipherSettings&, const std::filesystem::path&,
                     const std::filesystem::path&, int) override {}
    std::string DecryptString(const Framework::Crypto::CipherSettings&, const std::string&,
                              int) override {
        return {};
    }
    void EncryptFile(const Framework::Crypto::CipherSettings&, const std::filesystem::path&,
                     const std::filesystem::path&, int) override {}
    std::string EncryptString(const Framework::Crypto::CipherSettings&, const std::string&,
                              int) override {
        return {};
    }
    Framework::Crypto::Fingerprint GetFileMd5(const std::string&, int) override { return {}; }
    std::optional<Framework::Crypto::Fingerprint> GetFileMd5UpTo(const std::string&, int,
                                                                 std::uint64_t) override {
        return Framework::Crypto::Fingerprint{};
    }
    Framework::Crypto::Fingerprint GetStringMd5(const std::string&, int) override { return {}; }
    std::string GenerateUuid() override { return {}; }
    std::string EncodeText(int, const std::string& text) override { return text; }
    // Base64 without streams (a stream decoder that throws mid-read is reported as
    // a leak by the fuzzer's runtime, outside the code under test).
    std::string DecodeText(int, const std::string& text) override {
        std::string out;
        // bits collects 6-bit groups, and count is how many of its low bits are still unread.
        std::uint32_t bits = 0;
        int count = 0;
        for (char c : text) {
            // Padding ends decoding: anything after the first '=' is ignored.
            if (c == '=') break;
            int v = -1;
            if (c >= 'A' && c <= 'Z') v = c - 'A';
            if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
            if (c >= '0' && c <= '9') v = c - '0' + 52;
            if (c == '+') v = 62;
            if (c == '/') v = 63;
            // Any character outside the Base64 alphabet, whitespace included, throws.
            if (v < 0) throw std::runtime_error("Bad data format");
            bits = (bits << 6) | static_cast<std::uint32_t>(v);
            count += 6;
            if (count >= 8) {
                count -= 8;
                // Each time 8 unread bits exist, they become one byte. For example, "TWE": W
                // brings 12 bits and emits 77 ('M'), then E brings 10 and emits 97 ('a'), and the
                // last 2 bits are dropped. Bits pushed past the 32nd fall off unread.
                out.push_back(static_cast<char>((bits >> count) & 0xFF));
            }
        }
        return out;
    }
};

// Runs f and swallows any std::exception, Poco's included, so one failing step does not stop the
// ones after it. Anything not derived from std::exception still escapes.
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
        // Input that is not JSON, or whose top level is not an object, makes parse or extract
        // throw and ends the run early.
        reply = parser.parse(std::string(reinterpret_cast<const char*>(data), size))
                    .extract<Poco::JSON::Object::Ptr>();
    } catch (const std::exception&) {
        return 0;
    }
    FuzzCrypto crypto;
    Guarded([&] {
        // A missing or non-array "commands" member makes extract throw, which the outer guard
        // absorbs.
        const auto commands = reply->get("commands").extract<Poco::JSON::Array::Ptr>();
        // At most 64 elements are read, which bounds the time one input can take.
        for (std::size_t i = 0; i < commands->size() && i < 64; ++i) {
            Guarded([&] {
                const auto element = commands->get(i).extract<Poco::JSON::Object::Ptr>();
                QelApp::CmdWatcher::ServerCommand command;
                // This parse has its own guard, so its failure does not stop the payload parsers
                // below from running on the same element.
                Guarded([&] { command = QelApp::CmdWatcher::ParseServerCommand(*element); });
                Guarded([&] {
                    const auto payload = element->get("payload").extract<Poco::JSON::Object::Ptr>();
                    // Each payload parser is guarded alone, so all three run on every element
                    // whose payload is an object.
                    Guarded([&] { Qel::CustomCmd::ParseCustomCommand(payload, crypto); });
                    Guarded([&] { Qel::FileReqs::ParseFileInfoRequest(payload); });
                    Guarded([&] { Qel::FileReqs::ParseFileDeleteRequest(payload); });
                });
            });
        }
    });
    return 0;
}
