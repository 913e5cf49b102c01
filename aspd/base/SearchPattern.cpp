#include "aspd/base/SearchPattern.h"

#include "common/ConfigText.h"

#include <stdexcept>

namespace QelAspd::AspxCore {

namespace {

char Lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

}  // namespace

SearchPattern::SearchPattern(std::optional<std::string_view> pattern) : SearchPattern(pattern, false) {}

SearchPattern::SearchPattern(std::optional<std::string_view> pattern, bool ignore) { SetPattern(pattern, ignore); }

void SearchPattern::SetPattern(std::optional<std::string_view> pattern, bool ignore)
{
    if (!pattern)
        throw std::invalid_argument("pattern");
    _ignore = ignore;
    _ops.reset();
    if (*pattern == "*") {
        _ops = std::make_unique<Op>(Op{OpCode::True, {}, nullptr});
        return;
    }
    std::unique_ptr<Op>* tail = &_ops;
    auto append = [&](OpCode code, std::string argument) {
        *tail = std::make_unique<Op>(Op{code, std::move(argument), nullptr});
        tail = &(*tail)->Next;
    };
    const std::string_view p = *pattern;
    for (size_t i = 0; i < p.size();) {
        if (p[i] == '*') {
            append(OpCode::AnyString, {});
            ++i;
        } else if (p[i] == '?') {
            append(OpCode::AnyChar, {});
            ++i;
        } else {
            size_t end = p.find_first_of("*?", i);
            if (end == std::string_view::npos)
                end = p.size();
            const std::string_view run = p.substr(i, end - i);
            append(OpCode::ExactString, _ignore ? QelCommon::ConfigText::ToLower(run) : std::string(run));
            i = end;
        }
    }
    append(OpCode::End, {});
}

bool SearchPattern::StepMatches(const Op& op, std::string_view text, size_t& position) const noexcept
{
    if (op.Code == OpCode::AnyChar) {
        if (position >= text.size())
            return false;
        ++position;
        return true;
    }
    if (!LiteralAt(op.Argument, text, position))
        return false;
    position += op.Argument.size();
    return true;
}

bool SearchPattern::LiteralAt(std::string_view literal, std::string_view text, size_t position) const noexcept
{
    if (text.size() - position < literal.size())
        return false;
    for (size_t k = 0; k < literal.size(); ++k) {
        const char c = _ignore ? Lower(text[position + k]) : text[position + k];
        if (c != literal[k])
            return false;
    }
    return true;
}

size_t SearchPattern::FindLiteral(std::string_view literal, std::string_view text, size_t from) const noexcept
{
    if (literal.empty())
        return from;
    const char first = literal.front();
    // A first character without case is found by memchr; else by a plain scan.
    const bool exactFirst = !_ignore || first < 'a' || first > 'z';
    while (from + literal.size() <= text.size()) {
        if (exactFirst) {
            from = text.find(first, from);
            if (from == std::string_view::npos || from + literal.size() > text.size())
                return std::string_view::npos;
        } else if (Lower(text[from]) != first) {
            ++from;
            continue;
        }
        if (LiteralAt(literal, text, from))
            return from;
        ++from;
    }
    return std::string_view::npos;
}

// Greedy, with a step back only to the latest '*': a match that needed an
// earlier '*' to take more text can be had by letting the latest one take
// it instead, so no earlier choice is ever revisited. Each '*' then moves
// forward over the text at most once, which bounds the work by the
// pattern's length times the text's, whatever the number of '*'.
bool SearchPattern::IsMatch(std::string_view text) const noexcept
{
    const Op* op = _ops.get();
    size_t position = 0;
    // The step after the latest '*', and the position it was last tried at.
    const Op* resume = nullptr;
    size_t resumeAt = 0;
    // Tries that step again from `from` on: a '*' reaches every position
    // up to the end of the text inclusive, and before a literal only the
    // positions where the literal begins can lead anywhere.
    auto retry = [&](size_t from) {
        if (from > text.size())
            return false;
        if (resume && resume->Code == OpCode::ExactString) {
            from = FindLiteral(resume->Argument, text, from);
            if (from == std::string_view::npos)
                return false;
        }
        resumeAt = position = from;
        op = resume;
        return true;
    };
    for (;;) {
        if (!op || op->Code == OpCode::True)
            return true;
        if (op->Code == OpCode::AnyString) {
            resume = op->Next.get();
            if (!retry(position))
                return false;
            continue;
        }
        if (op->Code == OpCode::End) {
            if (position == text.size())
                return true;
        } else if (StepMatches(*op, text, position)) {
            op = op->Next.get();
            continue;
        }
        if (!resume || !retry(resumeAt + 1))
            return false;
    }
}

}  // namespace QelAspd::AspxCore
