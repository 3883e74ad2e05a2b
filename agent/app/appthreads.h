#pragma once

// Starts the worker threads, then stays in the main loop until the running flag
// is cleared.
void StartAppThreadsAndRun();
