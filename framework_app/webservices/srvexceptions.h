#pragma once

#include <stdexcept>
#include <string>

namespace App::WebServices {

// A transport failure. requestPrepared is true once the request was fully
// built, i.e. the failure came while connecting, sending or receiving.
class SrvApiException : public std::runtime_error {
public:
    SrvApiException(const std::string& message, bool prepared)
        : std::runtime_error(message), requestPrepared(prepared) {}

    bool requestPrepared;
};

// A failed publication: transport failure, body not serialisable, or a reply
// the server rejected (serverRejected, with the reply text in response).
class SrvPublishException : public std::runtime_error {
public:
    SrvPublishException(const std::string& message, bool prepared, bool rejected,
                        std::string reply = {})
        : std::runtime_error(message),
          requestPrepared(prepared),
          serverRejected(rejected),
          response(std::move(reply)) {}

    bool requestPrepared;
    bool serverRejected;
    std::string response;
};

}  // namespace App::WebServices
