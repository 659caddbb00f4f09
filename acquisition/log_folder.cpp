#include "acquisition/log_folder.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace acquisition {

std::string LogFolderProblem(const std::string& folder) {
    struct stat status {};
    if (stat(folder.c_str(), &status) != 0)
        return std::strerror(errno);
    if (!S_ISDIR(status.st_mode))
        return std::strerror(ENOTDIR);
    // A log and its record are new files there: writing and searching the folder are needed.
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        return std::strerror(errno);
    return {};
}

std::string EnterLogFolder(const std::string& folder) {
    std::string problem = LogFolderProblem(folder);
    if (problem.empty() && chdir(folder.c_str()) != 0)
        problem = std::strerror(errno);
    return problem;
}

} // namespace acquisition
