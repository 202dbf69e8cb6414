// The record link parser on arbitrary text, as register and as signal link.
// Beyond not crashing, what it accepts must be what a binding can use: a
// register path of 1 to 511 characters without white space, lanes and
// signals of a signal link within 0 to 7; and a refusal always says why.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quarnLink.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

void parseAs(const std::string& text, QuarnLinkKind kind)
{
    QuarnLink link;
    std::string reason;
    QuarnLinkStatus status = parseQuarnLink(text.c_str(), kind, link, reason);
    if (status != QuarnLinkStatus::Ok) {
        check(!reason.empty());
        return;
    }
    if (kind == QuarnLinkKind::Signal) {
        check(link.lane <= kQuarnMaxLane);
        check(link.signal <= kQuarnMaxSignal);
        return;
    }
    check(!link.path.empty() && link.path.size() <= kQuarnMaxPathLength);
    for (char c : link.path)
        check(c != '\0' && !std::isspace(static_cast<unsigned char>(c)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The link text reaches the parser as a C string: it ends at a NUL.
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();
    parseAs(text, QuarnLinkKind::Register);
    parseAs(text, QuarnLinkKind::Signal);
    return 0;
}
