#pragma once

// Builds the policy registries and the process-wide policy manager once, then
// starts the policy threads.
void StartPolicyComponents();
