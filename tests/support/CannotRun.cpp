/*
 * Reads the CI environment variable in lowercase to decide whether a test that cannot run should
 * fail instead of skip.
 */
#include "support/CannotRun.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace CannotRun {

bool InCi()
{
    const char* value = std::getenv("CI");
    // An unset variable counts as empty, so it means not CI.
    std::string lowered = value ? value : "";
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char letter) { return static_cast<char>(std::tolower(letter)); });
    return lowered == "true" || lowered == "1" || lowered == "yes";
}

} // namespace CannotRun
