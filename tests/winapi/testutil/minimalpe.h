#pragma once

// Small fixtures kept as gzip then Base64 text, decoded at test time.

#include <Poco/Base64Decoder.h>
#include <Poco/InflatingStream.h>
#include <Poco/StreamCopier.h>

#include <sstream>
#include <string>

namespace TestUtil {

inline std::string GunzipBase64(const std::string& text) {
    std::istringstream in(text);
    Poco::Base64Decoder base64(in);
    Poco::InflatingInputStream gunzip(base64, Poco::InflatingStreamBuf::STREAM_GZIP);
    std::string out;
    Poco::StreamCopier::copyToString(gunzip, out);
    return out;
}

// A PE image whose version resource is 1 byte long (its data entry at 0x248 says so).
inline std::string OneByteVersionResource() {
    return GunzipBase64(
        "H4sIAAAAAAACA/"
        "ONYiAbOABxgCsDQ0obI4r4BwYlBm4mBroBAWyCCgwMFYz0c4NeUXFRMgPUTpjdwDDQopL5XsRHCQWA"
        "ERyWEgwMDejiIO8YYIgz8HOyMDB4ABlRCgwMkOD+DwbAkAcAyshufFsCAAA=");
}

}  // namespace TestUtil
