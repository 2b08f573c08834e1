#include "le_args.h"

#include <errno.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

namespace
{

// Copies, so that callers may hand over arrays that do not outlive the call.
std::vector<std::string>& Args()
{
    static std::vector<std::string> args;
    return args;
}

}  // namespace

void le_arg_SetArgs(size_t argc, char** argv)
{
    auto& args = Args();
    args.clear();
    for (size_t i = 0; i < argc && argv && argv[i]; ++i)
        args.emplace_back(argv[i]);
}

size_t le_arg_NumArgs()
{
    const auto& args = Args();
    return args.empty() ? 0 : args.size() - 1;
}

const char* le_arg_GetArg(size_t index)
{
    const auto& args = Args();
    if (index >= le_arg_NumArgs()) return nullptr;
    return args[index + 1].c_str();
}

const char* le_arg_GetProgramName()
{
    const auto& args = Args();
    // Before main hands the arguments over, the name the process was started with.
    return args.empty() ? program_invocation_name : args[0].c_str();
}

bool le_arg_ReadSecretFile(const std::string& path, std::string* secretPtr)
{
    // A folder opens, and reads as an empty file.
    struct stat st
    {
    };
    if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    std::ifstream in(path);
    if (!in) return false;
    secretPtr->clear();
    std::getline(in, *secretPtr);
    if (!secretPtr->empty() && secretPtr->back() == '\r') secretPtr->pop_back();
    return !in.bad();
}
