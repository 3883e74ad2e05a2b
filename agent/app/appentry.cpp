#include "agent/app/appentry.h"

#include <boost/program_options.hpp>
#include <exception>
#include <string>

#include "agent/app/agentversion.h"
#include "agent/app/apprunner.h"
#include "agent/app/appservice.h"
#include "agent/app/networklayer.h"
#include "agent/app/stopsignals.h"
#include "framework_app/logger/qellogger.h"
#include "framework_app/paths/apprunoptions.h"
#include "winapi/winsock.h"

namespace po = boost::program_options;

int AgentMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    po::options_description generic("Generic options");
    generic.add_options()("help", "Print help message.")("version",
                                                         "Display version of the binary file.");
    // Every option the program accepts is shown by "help".
    po::options_description config("Configuration");
    config.add_options()("console", "Run binary as console program.")(
        "log-level", po::value<std::string>(), "set log level.")(
        "config-dir", po::value<std::string>(),
        "Configuration Directory (default: the install's).");

    po::options_description commandLine;
    commandLine.add(generic).add(config);
    po::options_description visible("Allowed Options");
    visible.add(generic).add(config);

    po::variables_map values;
    try {
        po::store(po::parse_command_line(argc, argv, commandLine), values);
        po::notify(values);
    } catch (const std::exception& e) {
        err << e.what() << std::endl;
        return 1;
    }

    if (values.count("help") != 0) {
        out << visible << std::endl;
        return 0;
    }
    if (values.count("version") != 0) {
        out << "Version : " << FormatVersionString(kAgentVersion) << std::endl;
        return 0;
    }

    AppRunOptions options;
    if (values.count("console") != 0) options.runAsService = 0;
    if (values.count("log-level") != 0) {
        try {
            options.logLevel = App::Utils::ParseLogLevel(values["log-level"].as<std::string>());
        } catch (const std::exception& e) {
            err << e.what() << std::endl;
            return 1;
        }
    }
    if (values.count("config-dir") != 0) options.configDir = values["config-dir"].as<std::string>();

    // Before the run starts any thread: they all leave these signals to it.
    const StopSignals stopSignals(options.runAsService == 0);
    if (options.runAsService == 1) {
        // Fails silently outside the service manager, as on Windows. A service whose
        // run failed ends the process with a non-zero status too: the service manager
        // here learns of the failure from the process, not from the reported status.
        std::u16string name(kServiceName);
        const WinApi::SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain},
                                                      {nullptr, nullptr}};
        if (WinApi::StartServiceCtrlDispatcherW(table) == WinApi::FALSE) return 0;
        return ServiceRunStatus();
    }

    try {
        InitializeNetworkLayer();
    } catch (const std::exception& e) {
        err << e.what() << std::endl;
        return kRunFailed;
    }
    const int status = RunApp(options);
    CleanupNetworkLayer();
    return status;
}
