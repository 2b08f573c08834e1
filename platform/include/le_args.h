// The process's command-line arguments, handed over by main.
#pragma once

#include <cstddef>

void le_arg_SetArgs(size_t argc, char** argv);
size_t le_arg_NumArgs();  // not counting the program name
// Argument i (0 is the first after the program name), null when out of range.
const char* le_arg_GetArg(size_t index);
const char* le_arg_GetProgramName();
