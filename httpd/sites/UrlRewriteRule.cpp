// Compiles a rewrite pattern once with PCRE2 and applies it to URLs as a global substitution.
// Create builds the code and a match context that carries the limits; a rule holds both through a
// shared pointer to const, so copies of a rule share one compilation. Apply uses a match block and
// an output string of its own and changes no member. The width has to be defined before pcre2.h is
// included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "httpd/sites/UrlRewriteRule.h"

#include <pcre2.h>

#include <string>

namespace QelHttpd {

// Owns both PCRE2 objects; a copy would free them twice. Either pointer may still be null when
// Create gives up, which the PCRE2 free functions accept.
struct UrlRewriteRule::Compiled {
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;
    Compiled() = default;
    Compiled(const Compiled&) = delete;
    Compiled& operator=(const Compiled&) = delete;
    ~Compiled()
    {
        pcre2_match_context_free(context);
        pcre2_code_free(code);
    }
};

UrlRewriteRule::UrlRewriteRule(std::shared_ptr<const Compiled> compiled, std::string replacement)
    : _compiled(std::move(compiled)), _replacement(std::move(replacement))
{
}

std::optional<UrlRewriteRule> UrlRewriteRule::Create(std::string_view pattern, std::string replacement,
                                                     std::string* whyNot)
{
    uint32_t options = 0;
    if (pattern.ends_with("/i")) {
        pattern.remove_suffix(2);
        options |= PCRE2_CASELESS;
    }
    auto compiled = std::make_shared<Compiled>();
    int error = 0;
    PCRE2_SIZE offset = 0;
    compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                                   &offset, nullptr);
    if (compiled->code == nullptr) {
        if (whyNot) {
            PCRE2_UCHAR message[256];
            const int length = pcre2_get_error_message(error, message, sizeof message);
            whyNot->assign(length > 0 ? reinterpret_cast<const char*>(message) : "it does not compile");
            whyNot->append(" at offset ").append(std::to_string(offset));
        }
        return std::nullopt;
    }
    compiled->context = pcre2_match_context_create(nullptr);
    // Unlike a compile error, this failure leaves whyNot untouched.
    if (compiled->context == nullptr)
        return std::nullopt;
    pcre2_set_match_limit(compiled->context, kMatchLimit);
    pcre2_set_depth_limit(compiled->context, kDepthLimit);
    return UrlRewriteRule(std::move(compiled), std::move(replacement));
}

std::optional<std::string> UrlRewriteRule::Apply(std::string_view url) const
{
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(_compiled->code, nullptr);
    if (match == nullptr)
        return std::nullopt;
    // A first guess: a 20-byte URL and a 10-byte replacement get 94 bytes. Many matches can need
    // more.
    std::string out(url.size() + _replacement.size() + 64, '\0');
    int rc = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        PCRE2_SIZE outLength = out.size();
        // OVERFLOW_LENGTH makes a too small buffer report the needed length, so the second attempt
        // fits.
        rc = pcre2_substitute(_compiled->code, reinterpret_cast<PCRE2_SPTR>(url.data()), url.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, match,
                              _compiled->context, reinterpret_cast<PCRE2_SPTR>(_replacement.data()),
                              _replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &outLength);
        if (rc == PCRE2_ERROR_NOMEMORY && attempt == 0) {
            // outLength now holds the size needed, terminator included.
            out.assign(outLength, '\0');
            continue;
        }
        if (rc > 0)
            out.resize(outLength);
        break;
    }
    pcre2_match_data_free(match);
    // rc counts the replacements: zero is no match, negative an error.
    if (rc <= 0)
        return std::nullopt;
    return out;
}

}  // namespace QelHttpd
