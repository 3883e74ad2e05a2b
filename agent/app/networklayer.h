#pragma once

// Winsock 2.2 start-up of the process (through Poco's network start-up) and its
// clean-up. Throws "Failed to initialize network subsystem".
void InitializeNetworkLayer();
void CleanupNetworkLayer();
