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

    // Time at most proportional to the pattern's length times the text's.
    bool IsMatch(std::string_view text) const noexcept;

private:
    // An ExactString or AnyChar step at position; moves past what it took.
    bool StepMatches(const Op& op, std::string_view text, size_t& position) const noexcept;
    bool LiteralAt(std::string_view literal, std::string_view text, size_t position) const noexcept;
    // The first position from `from` on where the literal begins, or npos.
    size_t FindLiteral(std::string_view literal, std::string_view text, size_t from) const noexcept;

    std::unique_ptr<Op> _ops;
    bool _ignore = false;
};

}  // namespace QelAspd::AspxCore
