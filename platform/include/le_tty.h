// Serial ports through termios; pseudo-terminals behave the same.
#pragma once

#include <fcntl.h>
#include <termios.h>

#include "le_result.h"

// Opens a serial device named by its module path ("/dev/ttyHS0"), resolved under the device
// root, with open(2) flags such as O_RDWR | O_NOCTTY | O_NONBLOCK. Returns the descriptor, or
// a negative result code when the device cannot be opened (logged).
int le_tty_Open(const char* path, int flags);

// Speed codes: 11 2400, 12 4800, 13 9600, 14 19200, 15 38400, 16 57600, 17 115200,
// 18 230400, 19 460800 baud. LE_BAD_PARAMETER for any other code.
le_result_t le_tty_SetBaudRate(int fd, int baudCode);
// Baud rate of a speed code, 0 for an unknown one.
unsigned le_tty_BaudOfCode(int baudCode);
// parity 'N', 'O' or 'E'; 5 to 8 data bits; 1 or 2 stop bits.
le_result_t le_tty_SetFraming(int fd, char parity, int wordSize, int stopBits);
// Raw mode: no line editing, no translation; a read returns after numChars bytes or timeout
// tenths of a second (0, 0: reads never wait).
le_result_t le_tty_SetRaw(int fd, int numChars, int timeout);
// 0 none, 1 hardware (RTS/CTS), 2 software (XON/XOFF).
le_result_t le_tty_SetFlowControl(int fd, int mode);
// A flow-control request of tcflow(3): TCOOFF, TCOON, TCIOFF, TCION.
le_result_t le_tty_FlowRequest(int fd, int action);
void le_tty_Close(int fd);
