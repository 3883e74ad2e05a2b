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
// the server rejected (serverRejected, with the reply text in response). answered:
// the reply was the server's parsed reply and its status said the failure.
class SrvPublishException : public std::runtime_error {
public:
    SrvPublishException(const std::string& message, bool prepared, bool rejected,
                        std::string reply = {}, bool answered = false)
        : std::runtime_error(message),
          requestPrepared(prepared),
          serverRejected(rejected),
          response(std::move(reply)),
          answered(answered) {}

    bool requestPrepared;
    bool serverRejected;
    std::string response;
    bool answered;
};

}  // namespace App::WebServices
