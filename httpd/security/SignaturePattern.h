// One attack signature: a small POSIX extended expression compiled to a
// position automaton and searched for in a single pass over the text. The
// time is linear in the text whatever the expression and the text, and a
// search allocates nothing.
//
// Expressions are read the way the C library's matcher reads them in the C
// locale: repetition marks stack, each applying to what precedes it ("x+?"
// is "(x+)?", that is "x*"); "\s" is one of " \t\n\v\f\r"; any other escaped
// character stands for itself ("\d" is 'd'); a backslash inside brackets is
// a plain backslash; '.' is any byte but NUL. Letters match either case when
// ignoreCase is set. What the signatures do not need is refused: anchors,
// intervals, back-references, other GNU escapes, negated brackets and named
// classes, and more than 64 character positions.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace QelHttpd {

class SignaturePattern {
public:
    // Throws std::invalid_argument naming what is refused.
    SignaturePattern(std::string_view expression, bool ignoreCase);

    // Whether some part of text (NULs included) matches.
    bool IsFoundIn(std::string_view text) const;

private:
    using Positions = uint64_t;

    // Positions are numbered in the order their characters appear; a byte
    // class is a set of bytes that every position accepts alike.
    std::array<uint8_t, 256> classOf_{};
    // The bytes a match can begin with: the search skips the others while
    // no match is under way.
    std::array<bool, 256> opens_{};
    std::vector<Positions> accepting_;  // per byte class
    std::vector<Positions> follow_;     // per position
    Positions first_ = 0;
    Positions last_ = 0;
    bool matchesEmpty_ = false;

    friend class SignatureParser;
};

}  // namespace QelHttpd
