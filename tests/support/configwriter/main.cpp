// qel-config-writer KEY-FILE OUTPUT-FILE: encrypts standard input as the agent
// stores its configuration files and writes it to OUTPUT-FILE (a host path).
#include <exception>
#include <iostream>
#include <iterator>
#include <string>

#include "tests/support/configwriter/configwriter.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: qel-config-writer KEY-FILE OUTPUT-FILE < plain-text" << std::endl;
        return 2;
    }
    try {
        const std::string text((std::istreambuf_iterator<char>(std::cin)),
                               std::istreambuf_iterator<char>());
        QelTest::WriteEncryptedConfigFile(argv[1], argv[2], text);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    return 0;
}
