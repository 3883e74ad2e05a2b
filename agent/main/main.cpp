#include <csignal>
#include <iostream>

#include "agent/app/appentry.h"

int main(int argc, char** argv) {
    // A reader of the agent's output that goes away makes writes fail, not end the agent.
    std::signal(SIGPIPE, SIG_IGN);
    return AgentMain(argc, argv, std::cout, std::cerr);
}
