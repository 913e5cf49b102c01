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

bool SearchPattern::IsMatch(std::string_view text) const { return Match(_ops.get(), text, 0); }

bool SearchPattern::Match(const Op* op, std::string_view text, size_t position) const
{
    for (; op; op = op->Next.get()) {
        switch (op->Code) {
        case OpCode::True:
            return true;
        case OpCode::End:
            return position == text.size();
        case OpCode::ExactString: {
            const std::string& arg = op->Argument;
            if (text.size() - position < arg.size())
                return false;
            for (size_t k = 0; k < arg.size(); ++k) {
                const char c = _ignore ? Lower(text[position + k]) : text[position + k];
                if (c != arg[k])
                    return false;
            }
            position += arg.size();
            break;
        }
        case OpCode::AnyChar:
            if (position >= text.size())
                return false;
            ++position;
            break;
        case OpCode::AnyString:
            for (size_t at = position; at <= text.size(); ++at)
                if (Match(op->Next.get(), text, at))
                    return true;
            return false;
        }
    }
    return true;
}

}  // namespace QelAspd::AspxCore
