/*
 * Overlays the settings named in a text on the request limits in force. Both sets of limits are
 * copied first, the copies change while the pairs are walked, and each is set once at the end, so
 * a key not named keeps its value.
 */
#include "httpd/server/RequestTimeoutKnob.h"

#include "httpd/bridge/BridgeBase.h"
#include "httpd/intake/RequestPreprocessor.h"

#include <charconv>
#include <cstdint>

namespace QelHttpd {

namespace {

bool ParsePositive(std::string_view text, int64_t& value)
{
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Parsing stops at the first unusable character, so the end check refuses "10s". Overflow
    // shows in ec, and value stays untouched on failure.
    if (ec != std::errc() || end != text.data() + text.size() || v <= 0)
        return false;
    value = v;
    return true;
}

}  // namespace

void ApplyRequestTimeoutKnob(std::string_view text)
{
    auto head = RequestPreprocessor::GetLimits();
    auto bridge = Bridge::BridgeBase::GetLimits();
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        // Without a comma the rest must become empty: npos + 1 wraps to 0 and would repeat this
        // item forever.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string_view key = item.substr(0, eq);
        int64_t value = 0;
        if (!ParsePositive(item.substr(eq + 1), value))
            continue;
        if (key == "head")
            head.HeadDeadlineMsec = value;
        else if (key == "headbytes")
            head.HeadBytesPerSecond = value;
        else if (key == "headmax")
            head.HeadMaxMsec = value;
        else if (key == "grace")
            bridge.Request.bodyGraceMs = value;
        else if (key == "rate")
            bridge.Request.bodyMinBytesPerSecond = value;
    }
    RequestPreprocessor::SetLimits(head);
    Bridge::BridgeBase::SetLimits(bridge);
}

}  // namespace QelHttpd
