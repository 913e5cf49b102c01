// A wildcard pattern ('*' any run of characters, '?' one character),
// compiled into a chain of steps and matched against a whole text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace QelAspd::AspxCore {

class SearchPattern {
public:
    enum class OpCode { ExactString = 0, AnyChar = 1, AnyString = 2, End = 3, True = 4 };

    struct Op {
        OpCode Code;
        std::string Argument;
        std::unique_ptr<Op> Next;
    };

    // Throws std::invalid_argument for a pattern that is none.
    explicit SearchPattern(std::optional<std::string_view> pattern);
    SearchPattern(std::optional<std::string_view> pattern, bool ignore);
    void SetPattern(std::optional<std::string_view> pattern, bool ignore);

    bool IsMatch(std::string_view text) const;

private:
    bool Match(const Op* op, std::string_view text, size_t position) const;

    std::unique_ptr<Op> _ops;
    bool _ignore = false;
};

}  // namespace QelAspd::AspxCore
