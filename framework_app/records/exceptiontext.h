#pragma once

#include <exception>
#include <string>

namespace App::Utils {

// The text of a failure for logs and answers: a JSON library exception's
// display text (its name and its message, quoted as the server's text), else what().
std::string ExceptionText(const std::exception& e);

}  // namespace App::Utils
