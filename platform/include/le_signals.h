// Signal handling of the process.
#pragma once

// On a crash (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) writes the stack to standard error,
// then lets the signal end the process as it would have.
void le_sig_InstallShowStackHandler();

// SIGTERM, SIGINT and SIGHUP stop the event loop after the handler that is running, so that
// the process ends in order with exit code 0. Outside the loop they end the process at once.
void le_sig_InstallDefaultTermHandler();
