// Names shown in lists are any bytes that reached the filter: the text order must be a strict weak
// order over all of them. The input is cut into three texts, at offsets given by its first bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TovrinCore/values/TextOrder.h"

namespace {

using tovrin::TextOrder;

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    const size_t first = std::min<size_t>(data[0], rest.size());
    const std::string_view a = rest.substr(0, first);
    rest.remove_prefix(first);
    const size_t second = std::min<size_t>(data[1], rest.size());
    const std::string_view b = rest.substr(0, second);
    const std::string_view c = rest.substr(second);

    check(TextOrder::compare(a, a) == 0);
    check((TextOrder::compare(a, b) < 0) == (TextOrder::compare(b, a) > 0));
    check((TextOrder::compare(a, b) == 0) == (TextOrder::compare(b, a) == 0));
    if (TextOrder::compare(a, b) <= 0 && TextOrder::compare(b, c) <= 0) check(TextOrder::compare(a, c) <= 0);
    if (TextOrder::compare(a, b) == 0 && TextOrder::compare(b, c) == 0) check(TextOrder::compare(a, c) == 0);
    return 0;
}
