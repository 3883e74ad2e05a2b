#pragma once

#include "winapi/services.h"

inline constexpr char16_t kServiceName[] = u"qel.agent";

// Run by the service dispatcher: reports start-pending and running, runs the agent
// with the service's fixed options, reports stopped: with exit code 0, or after a
// failed run with ERROR_SERVICE_SPECIFIC_ERROR and the run's status as the
// service-specific code.
void ServiceMain(WinApi::DWORD argc, WinApi::LPWSTR* argv);

// The status of the service's last run (0 until a run has failed). A service whose
// handler registration or status report fails has failed too, with one line on the
// error stream.
int ServiceRunStatus();

// STOP while running reports stop-pending and clears the running flag;
// INTERROGATE reports the status again.
void ServiceCtrlHandler(WinApi::DWORD control);
