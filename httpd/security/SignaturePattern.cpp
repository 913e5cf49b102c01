/*
 * Compiles an expression into a position automaton and searches texts with it. SignatureParser
 * gives each atom that takes a byte its own position, at most 64, so a set of positions fits in
 * one 64-bit word. The grammar levels combine fragments and record in follow_ which positions may
 * come next; Compile turns the result into tables indexed by byte. IsFoundIn runs these over the
 * text without ever stepping back, so its time grows linearly with the text. Syntax outside the
 * supported subset throws std::invalid_argument.
 */
#include "httpd/security/SignaturePattern.h"

#include <algorithm>
#include <bit>
#include <bitset>
#include <stdexcept>
#include <string>

namespace QelHttpd {

namespace {

using ByteSet = std::bitset<256>;

// What a sub-expression contributes to the automaton: the positions that
// can begin and end one of its matches, and whether it matches nothing.
struct Fragment {
    // The defaults describe the empty expression, which is what Sequence starts from. For "ab*",
    // with a at position 0 and b at 1, first is {0}, last is {0, 1} and matchesEmpty is false.
    uint64_t first = 0;
    uint64_t last = 0;
    bool matchesEmpty = true;
};

// Each round clears the lowest set bit, so 0b1010 yields 1 and then 3, and the cost depends on the
// number of members, not on the width.
template <typename Each>
void ForEachPosition(uint64_t positions, Each each)
{
    for (; positions != 0; positions &= positions - 1)
        each(std::countr_zero(positions));
}

}  // namespace

// Builds the position automaton while reading the expression once, by
// recursive descent: alternation, sequence, repetition, atom.
class SignatureParser {
public:
    SignatureParser(std::string_view expression, bool ignoreCase) : text_(expression), ignoreCase_(ignoreCase) {}

    void Compile(SignaturePattern& pattern)
    {
        const Fragment whole = Alternation();
        // Sequence stops at '|' and ')' and Alternation consumes each '|', so whatever is left at
        // the top level starts with a stray ')'.
        if (at_ != text_.size())
            Refuse("unmatched ')'");
        pattern.first_ = whole.first;
        pattern.last_ = whole.last;
        pattern.matchesEmpty_ = whole.matchesEmpty;
        pattern.follow_ = follow_;
        // Bytes accepted by the same positions share one class and one mask. For "/\.." the masks
        // are 0b101 for '/', 0b110 for '.', 0 for NUL and 0b100 for the rest, four classes in all.
        // There are at most 256 classes, so an index fits in a uint8_t.
        for (int byte = 0; byte < 256; ++byte) {
            uint64_t accepting = 0;
            for (size_t position = 0; position < bytes_.size(); ++position)
                if (bytes_[position].test(static_cast<size_t>(byte)))
                    accepting |= uint64_t{1} << position;
            auto known = std::find(pattern.accepting_.begin(), pattern.accepting_.end(), accepting);
            if (known == pattern.accepting_.end())
                known = pattern.accepting_.insert(known, accepting);
            pattern.classOf_[static_cast<size_t>(byte)] =
                static_cast<uint8_t>(known - pattern.accepting_.begin());
            pattern.opens_[static_cast<size_t>(byte)] = (accepting & whole.first) != 0;
        }
    }

private:
    [[noreturn]] void Refuse(std::string_view what) const
    {
        throw std::invalid_argument("signature \"" + std::string(text_) + "\": " + std::string(what));
    }

    bool Next(char c) const { return at_ < text_.size() && text_[at_] == c; }

    Fragment Alternation()
    {
        Fragment result = Sequence();
        while (Next('|')) {
            ++at_;
            const Fragment other = Sequence();
            result.first |= other.first;
            result.last |= other.last;
            result.matchesEmpty = result.matchesEmpty || other.matchesEmpty;
        }
        return result;
    }

    Fragment Sequence()
    {
        Fragment result;
        while (at_ < text_.size() && !Next('|') && !Next(')')) {
            const Fragment next = Repeated();
            // These four steps need result as it was before next, so their order matters. All old
            // ends lead to the beginnings of next; those beginnings count for the whole only while
            // everything before can be empty, and the old ends stay ends only if next can be
            // empty.
            ForEachPosition(result.last, [&](int p) { follow_[static_cast<size_t>(p)] |= next.first; });
            result.first |= result.matchesEmpty ? next.first : 0;
            result.last = next.last | (next.matchesEmpty ? result.last : 0);
            result.matchesEmpty = result.matchesEmpty && next.matchesEmpty;
        }
        return result;
    }

    // Each mark applies to all that precedes it, marks included.
    Fragment Repeated()
    {
        Fragment atom = Atom();
        while (Next('*') || Next('+') || Next('?')) {
            const char mark = text_[at_++];
            // '*' and '+' lead the ends back to the beginnings, while '*' and '?' allow nothing at
            // all. Stacked marks add up: "x+?" gets the loop from '+' and the empty match from
            // '?', which makes it "x*".
            if (mark != '?')
                ForEachPosition(atom.last, [&](int p) { follow_[static_cast<size_t>(p)] |= atom.first; });
            if (mark != '+')
                atom.matchesEmpty = true;
        }
        return atom;
    }

    // Sequence has already seen that a character is there and that it is neither '|' nor ')', so
    // the first read needs no check.
    Fragment Atom()
    {
        const char c = text_[at_++];
        switch (c) {
        case '(': {
            const Fragment inner = Alternation();
            if (!Next(')'))
                Refuse("unmatched '('");
            ++at_;
            return inner;
        }
        case '*':
        case '+':
        case '?':
            // Refuse does not return, so these cases do not fall into the next.
            Refuse("repetition of nothing");
        case '^':
        case '$':
            Refuse("anchors are not supported");
        case '{':
        case '}':
            Refuse("intervals are not supported");
        case '.': {
            ByteSet any;
            any.set();
            // The dot takes every byte but NUL, line feeds included.
            any.reset(0);
            return Position(any);
        }
        case '[':
            return Position(Bracket());
        case '\\':
            return Position(Escaped());
        default:
            return Position(Letter(c));
        }
    }

    ByteSet Escaped()
    {
        if (at_ == text_.size())
            Refuse("trailing backslash");
        const char c = text_[at_++];
        if (c == 's') {
            ByteSet blanks;
            for (char blank : {' ', '\t', '\n', '\v', '\f', '\r'})
                blanks.set(static_cast<uint8_t>(blank));
            return blanks;
        }
        if (std::string_view("SwWbB<>`'123456789").find(c) != std::string_view::npos)
            Refuse("escape not supported");
        return Letter(c);
    }

    ByteSet Bracket()
    {
        if (Next('^'))
            Refuse("negated brackets are not supported");
        ByteSet set;
        for (bool firstItem = true;; firstItem = false) {
            if (at_ == text_.size())
                Refuse("unmatched '['");
            const char c = text_[at_++];
            // A ']' as the first item is a plain character: "[]a]" holds ']' and 'a'.
            if (c == ']' && !firstItem)
                return set;
            if (c == '[' && at_ < text_.size() && std::string_view(":.=").find(text_[at_]) != std::string_view::npos)
                Refuse("named classes are not supported");
            // Only a '-' between two items is refused; right before the closing bracket it is
            // plain, so "[a-]" holds 'a' and '-'.
            if (Next('-') && at_ + 1 < text_.size() && text_[at_ + 1] != ']')
                Refuse("ranges are not supported");
            set |= Letter(c);
        }
    }

    ByteSet Letter(char c) const
    {
        ByteSet set;
        set.set(static_cast<uint8_t>(c));
        if (ignoreCase_ && c >= 'a' && c <= 'z')
            set.set(static_cast<uint8_t>(c - 'a' + 'A'));
        if (ignoreCase_ && c >= 'A' && c <= 'Z')
            set.set(static_cast<uint8_t>(c - 'A' + 'a'));
        return set;
    }

    Fragment Position(const ByteSet& set)
    {
        // Checked before the shift, since shifting a 64-bit value by 64 is undefined. Positions
        // run from 0 to 63.
        if (bytes_.size() == 64)
            Refuse("more than 64 positions");
        const uint64_t bit = uint64_t{1} << bytes_.size();
        bytes_.push_back(set);
        // Grows together with bytes_, so that one position indexes both.
        follow_.push_back(0);
        return {bit, bit, false};
    }

    std::string_view text_;
    bool ignoreCase_;
    size_t at_ = 0;
    std::vector<ByteSet> bytes_;    // per position
    std::vector<uint64_t> follow_;  // per position
};

// A refused expression throws out of the constructor, so no half-built pattern is left.
SignaturePattern::SignaturePattern(std::string_view expression, bool ignoreCase)
{
    SignatureParser(expression, ignoreCase).Compile(*this);
}

bool SignaturePattern::IsFoundIn(std::string_view text) const
{
    // An expression that can match nothing is found in every text, even an empty one, which the
    // loop could not report because it needs a byte.
    if (matchesEmpty_)
        return true;
    // The positions where a match begun at some earlier byte now stands; a
    // match may begin at every byte, so first_ joins at each step.
    Positions active = 0;
    const auto* at = reinterpret_cast<const uint8_t*>(text.data());
    const auto* const end = at + text.size();
    while (at != end) {
        // With no match under way, only a byte that can open one matters, so the rest are skipped
        // without touching the position sets.
        if (active == 0) {
            while (at != end && !opens_[*at])
                ++at;
            if (at == end)
                return false;
        }
        Positions next = first_;
        ForEachPosition(active, [&](int p) { next |= follow_[static_cast<size_t>(p)]; });
        // Only positions that accept this byte survive. For "/\.." in "a/.b", 'a' is skipped, '/'
        // gives {0}, '.' gives {1} and 'b' gives {2}, which is a last position, so the text
        // matches.
        active = next & accepting_[classOf_[*at++]];
        if ((active & last_) != 0)
            return true;
    }
    return false;
}

}  // namespace QelHttpd
