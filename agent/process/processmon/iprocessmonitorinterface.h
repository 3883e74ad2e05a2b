#pragma once

namespace QelApp::Process {

// The source of process creation and deletion events for the process manager.
class IProcessMonitorInterface {
public:
    virtual ~IProcessMonitorInterface() = default;
    virtual void Start() = 0;
    virtual void Stop() = 0;
};

}  // namespace QelApp::Process
