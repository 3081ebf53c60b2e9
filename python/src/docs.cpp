#include "python/src/docs.h"

#include <deque>
#include <string>

namespace zav::python {

const char* doc(const char* signature, const char* text) {
    // Docstrings are made once at import; a deque keeps every earlier pointer valid.
    static std::deque<std::string> storage;
    const std::string shown(signature);
    // CPython's text-signature header "name(args)\n--\n\n" is stripped from __doc__, hence the signature
    // twice. In the header the instance is a plain `self`: pybind11 functions carry a bound __self__,
    // so inspect would drop a `$self` parameter once more and lose a real argument.
    std::string header = shown;
    if (const auto at = header.find("$self"); at != std::string::npos) header.erase(at, 1);
    std::string full = header + "\n--\n\n" + shown + "\n\n" + text;
    return storage.emplace_back(std::move(full)).c_str();
}

}  // namespace zav::python
