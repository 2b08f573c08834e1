// The process's command-line arguments, handed over by main.
#pragma once

#include <cstddef>
#include <string>

void le_arg_SetArgs(size_t argc, char** argv);
size_t le_arg_NumArgs();  // not counting the program name
// Argument i (0 is the first after the program name), null when out of range.
const char* le_arg_GetArg(size_t index);
const char* le_arg_GetProgramName();

// A secret named on the command line by its file, since the command line itself is readable by
// every user: the file's first line, without its line break. False when the file cannot be read.
bool le_arg_ReadSecretFile(const std::string& path, std::string* secretPtr);
