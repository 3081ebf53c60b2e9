#include "python/src/docs.h"

#include <deque>
#include <string>
#include <string_view>

namespace zav::python {

const char* doc(const char* signature, const char* text) {
    // Docstrings are made once at import; a deque keeps every earlier pointer valid.
    static std::deque<std::string> storage;
    std::string_view sig(signature);
    // CPython's header is "name(args)\n--\n\n"; it is stripped from __doc__, hence the signature twice.
    std::string full = std::string(sig) + "\n--\n\n" + std::string(sig) + "\n\n" + text;
    return storage.emplace_back(std::move(full)).c_str();
}

}  // namespace zav::python
