#include "le_root.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "le_log.h"
#include "le_result.h"

namespace
{

// Read on every call: tests and tools point the root elsewhere at run time.
std::string RootDir()
{
    const char* env = std::getenv("QUENMIRA_ROOT");
    std::string root = env ? env : "";
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root;
}

// Appends path to out, one slash between parts, whatever slashes either side brings.
void AppendPath(std::string& out, std::string_view path)
{
    for (char c : path)
    {
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out.push_back(c);
    }
}

le_result_t ResultOfErrno(int err)
{
    switch (err)
    {
        case ENOENT:
            return LE_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
            return LE_NOT_PERMITTED;
        case ENOTDIR:
        case EEXIST:
            return LE_NOT_POSSIBLE;
        case ENOSPC:
        case ENOMEM:
            return LE_NO_MEMORY;
        default:
            return LE_IO_ERROR;
    }
}

}  // namespace

std::string le_root_Dir()
{
    return RootDir();
}

std::string le_root_Path(std::string_view devicePath)
{
    std::string out = RootDir();
    if (devicePath.empty()) return out.empty() ? "/" : out;
    out.push_back('/');
    AppendPath(out, devicePath);
    return out;
}

le_result_t le_root_MakeDir(std::string_view devicePath)
{
    const std::string path = le_root_Path(devicePath);
    // Each prefix ending before a slash, then the whole path: the parents come first.
    for (size_t end = 1; end <= path.size(); ++end)
    {
        if (end < path.size() && path[end] != '/') continue;
        const std::string part = path.substr(0, end);
        if (mkdir(part.c_str(), 0770) == 0)
        {
            // mkdir applies the umask; the mode asked for is the mode wanted.
            if (chmod(part.c_str(), 0770) != 0)
            {
                LE_ERROR("Cannot set the mode of '%s': %s", part.c_str(), std::strerror(errno));
                return ResultOfErrno(errno);
            }
            continue;
        }
        const int err = errno;
        struct stat st;
        if (stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        // A prefix that exists as something else shows up as EEXIST here.
        LE_ERROR("Cannot create directory '%s': %s", part.c_str(), std::strerror(err));
        return ResultOfErrno(err);
    }
    return LE_OK;
}

le_result_t le_root_MakePrivateDir(std::string_view devicePath)
{
    const le_result_t made = le_root_MakeDir(devicePath);
    if (made != LE_OK) return made;
    const std::string path = le_root_Path(devicePath);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return ResultOfErrno(errno);
    if (!S_ISDIR(st.st_mode))
    {
        LE_ERROR("'%s' is not a directory of its own (a link?); refused", path.c_str());
        return LE_NOT_PERMITTED;
    }
    if ((st.st_mode & 07777) == 0770) return LE_OK;
    if (chmod(path.c_str(), 0770) != 0)
    {
        LE_ERROR("Cannot set the mode of '%s': %s", path.c_str(), std::strerror(errno));
        return ResultOfErrno(errno);
    }
    return LE_OK;
}
