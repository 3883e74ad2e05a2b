#include "framework_app/records/exceptiontext.h"

#include <Poco/Exception.h>

namespace App::Utils {

std::string ExceptionText(const std::exception& e) {
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e)) return poco->displayText();
    return e.what();
}

}  // namespace App::Utils
