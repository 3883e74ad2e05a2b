#pragma once

#include "winapi/services.h"

inline constexpr char16_t kServiceName[] = u"qel.agent";

// Run by the service dispatcher: reports start-pending and running, runs the agent
// with the service's fixed options, reports stopped.
void ServiceMain(WinApi::DWORD argc, WinApi::LPWSTR* argv);

// STOP while running reports stop-pending and clears the running flag;
// INTERROGATE reports the status again.
void ServiceCtrlHandler(WinApi::DWORD control);
