#include "framework_app/records/exceptiontext.h"

#include <Poco/Exception.h>

#include "framework_app/webservices/appwebservices.h"

namespace App::Utils {

std::string ExceptionText(const std::exception& e) {
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e)) {
        // The library names the value it could not convert, which is the server's text.
        if (poco->message().empty()) return poco->name();
        return std::string(poco->name()) + ": " +
               App::WebServices::QuoteServerText(poco->message());
    }
    return e.what();
}

}  // namespace App::Utils
