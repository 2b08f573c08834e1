// The external converter driver with its sampling thread.
#pragma once

// Starts the driver of the four-input converter.
void StartUC();
