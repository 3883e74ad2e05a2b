#pragma once

// Shared between process creation and jobs: the layer's record of a child that was
// created suspended.

#include <sys/types.h>

#include <cstdint>

namespace WinApi::ProcessCreation {

// Marks a child as a job member: once resumed it dies with the agent's thread that
// created it (PR_SET_PDEATHSIG), so the job cannot outlive the agent through it.
void MarkJobMember(pid_t pid, std::uint64_t startTicks);

}  // namespace WinApi::ProcessCreation
