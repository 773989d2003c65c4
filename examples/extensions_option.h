// The --extensions option of the example programs and the reference peer: a list of the
// extensions a session may agree on (CRudpSession::_enExtension), by name or as a
// number, and the names of a set of them. Uses the public header only.
#ifndef RUDP_EXAMPLES_EXTENSIONS_OPTION_H
#define RUDP_EXAMPLES_EXTENSIONS_OPTION_H

#include <cstdlib>
#include <cstring>
#include <string>

#include "rudp.h"

namespace rudp_example {

struct ExtensionName {
    const char* name;
    unsigned int flag;
};
constexpr ExtensionName kExtensionNames[] = {
    {"window", CRudpSession::EXT_MESSAGE_WINDOW},
    {"packing", CRudpSession::EXT_PACKING},
    {"timers", CRudpSession::EXT_ADAPTIVE_TIMERS},
};

// "all", "none", a comma-separated list of window, packing and timers (each once or
// more), or a number from 0 to 7 (the flags' sum). False for anything else, *out then
// untouched.
inline bool ParseExtensions(const char* text, unsigned int* out) {
    if (text == nullptr || *text == '\0') return false;
    if (strcmp(text, "all") == 0) {
        *out = CRudpSession::EXT_ALL;
        return true;
    }
    if (strcmp(text, "none") == 0) {
        *out = 0;
        return true;
    }
    if (text[0] >= '0' && text[0] <= '9') {
        char* end = nullptr;
        const unsigned long v = strtoul(text, &end, 10);
        if (*end != '\0' || v > CRudpSession::EXT_ALL) return false;
        *out = static_cast<unsigned int>(v);
        return true;
    }
    unsigned int flags = 0;
    const char* at = text;
    for (;;) {
        const char* comma = strchr(at, ',');
        const size_t len = comma == nullptr ? strlen(at) : static_cast<size_t>(comma - at);
        bool known = false;
        for (const ExtensionName& e : kExtensionNames) {
            if (strlen(e.name) == len && strncmp(at, e.name, len) == 0) {
                flags |= e.flag;
                known = true;
            }
        }
        if (!known) return false;
        if (comma == nullptr) break;
        at = comma + 1;
    }
    *out = flags;
    return true;
}

// "none", or the names of the flags set, comma-separated in the order above.
inline std::string ExtensionsText(unsigned int flags) {
    std::string text;
    for (const ExtensionName& e : kExtensionNames) {
        if ((flags & e.flag) == 0) continue;
        if (!text.empty()) text += ',';
        text += e.name;
    }
    return text.empty() ? "none" : text;
}

}  // namespace rudp_example

#endif  // RUDP_EXAMPLES_EXTENSIONS_OPTION_H
