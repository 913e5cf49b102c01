// Request line split and header table parse on arbitrary bytes: nothing may
// crash, an accepted line or table must be well-formed, and a table written
// back to bytes must parse to the same table.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/HttpFirstLineHelper.h"
#include "common/HttpSyntax.h"
#include "common/QelFuncsBytes.h"
#include "common/RequestHttpHeader.h"
#include "fuzz/FuzzCheck.h"

using namespace QelCommon;

namespace {

void CheckTable(const RequestHttpHeader& table)
{
    if (table.Bad()) {
        FUZZ_CHECK(table.Count() == 0);
        return;
    }
    FUZZ_CHECK(table.Count() <= RequestHttpHeader::kMaxLines);
    for (int i = 0; i < table.Count(); ++i) {
        const auto& e = table.At(i);
        FUZZ_CHECK(HttpSyntax::IsToken(e.Name));
        FUZZ_CHECK(HttpSyntax::IsSafeFieldValue(e.Value));
        // No control byte but HTAB: no NUL to cut a value short downstream.
        FUZZ_CHECK(std::none_of(e.Value.begin(), e.Value.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return (u < 0x20 && u != '\t') || u == 0x7F;
        }));
        FUZZ_CHECK(!e.Value.empty());
        FUZZ_CHECK(table.IndexOf(e.Name) == i);  // names are unique
    }
    // The wire form parses back to the same entries.
    auto wire = table.ToArray();
    RequestHttpHeader back(wire, 0, static_cast<int>(wire.size()));
    FUZZ_CHECK(!back.Bad());
    FUZZ_CHECK(back.Count() == table.Count());
    for (int i = 0; i < table.Count(); ++i) {
        FUZZ_CHECK(back.At(i).Name == table.At(i).Name);
        FUZZ_CHECK(back.At(i).Value == table.At(i).Value);
    }
}

void CheckRequestLine(std::span<const uint8_t> line)
{
    std::optional<HttpFirstLineHelper::RequestLine> split;
    try {
        split = HttpFirstLineHelper::Split(line);
    } catch (const std::invalid_argument&) {
        return;  // no URL: answered as a bad request
    }
    if (!split)
        return;
    static constexpr std::string_view methods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "TRACE", "PATCH", "CONNECT"};
    bool known = false;
    for (auto m : methods)
        known |= split->Method == m;
    FUZZ_CHECK(known);
    FUZZ_CHECK(split->Version == "HTTP/1.0" || split->Version == "HTTP/1.1");
    // method SP url SP version is exactly the line.
    std::string rebuilt(split->Method);
    rebuilt.push_back(' ');
    rebuilt.append(split->Url.begin(), split->Url.end());
    rebuilt.push_back(' ');
    rebuilt.append(split->Version);
    FUZZ_CHECK(rebuilt.size() == line.size() && std::memcmp(rebuilt.data(), line.data(), line.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::span<const uint8_t> input(data, size);
    HttpFirstLineHelper::TryFastCheckHttpRequestMethod(input);

    const int n = static_cast<int>(std::min<size_t>(size, 1 << 20));
    int head = QelFuncs::GetHttpHandleSize(input.first(static_cast<size_t>(n)), true);
    int raw = QelFuncs::GetHttpHandleSize(data, n, false);
    if (head > 0) {
        FUZZ_CHECK(head == raw);
        FUZZ_CHECK(std::memcmp(data + head - 4, "\r\n\r\n", 4) == 0);
        for (int i = 0; i + 4 < head; ++i)
            FUZZ_CHECK(std::memcmp(data + i, "\r\n\r\n", 4) != 0);
    }

    int next = 0;
    auto line = QelFuncs::GetLine(input.first(static_cast<size_t>(n)), next);
    CheckRequestLine(line);

    // The header block after the request line, up to the head's end (or the
    // whole rest when no head end was found).
    int blockEnd = head > 0 ? head : n;
    if (next > 0 && next <= blockEnd)
        CheckTable(RequestHttpHeader(input, next, blockEnd - next));
    CheckTable(RequestHttpHeader(input, 0, n));

    // The looser routines over the same bytes must not crash either.
    if (auto nvc = QelFuncs::SplitHttpHandle(input, n)) {
        auto joined = QelFuncs::JoinHttpHandle(*nvc, line);
        RequestHttpHeader rejoined(joined, 0, static_cast<int>(joined.size()));
        (void)rejoined;
    }
    QelFuncs::SplitHttpHandleLine(input, 0, n);
    QelFuncs::GetHandleValue(input, "Content-Length", n);
    int start = 0, lineSize = 0;
    if (QelFuncs::FindKeyValueLine(input, "Host", 0, n, start, lineSize))
        FUZZ_CHECK(start >= 0 && start + lineSize <= n);
    std::string_view text(reinterpret_cast<const char*>(data), std::min<size_t>(size, 64));
    uint32_t first = 0, last = 0;
    QelFuncs::TryParseIps(text, first, last);
    QelFuncs::IsIpAddress(text);
    return 0;
}
