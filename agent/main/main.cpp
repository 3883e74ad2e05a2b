#include <iostream>

#include "agent/app/appentry.h"

int main(int argc, char** argv) {
    return AgentMain(argc, argv, std::cout, std::cerr);
}
