/*
 * Gives each level the lowercase name that standard error lines show.
 */
#include "TovrinPlatform/log/LogLevel.h"

namespace tovrin {

std::string_view logLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::error:
            return "error";
        case LogLevel::defaultLevel:
            return "default";
        case LogLevel::info:
            return "info";
        case LogLevel::debug:
            return "debug";
    }
    // Reached only for a value outside the enumerators, named like default.
    return "default";
}

}  // namespace tovrin
