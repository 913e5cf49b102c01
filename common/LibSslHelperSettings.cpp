// Protocol versions and cipher list of a server context.
#include "common/LibSslApis.h"
#include "common/LibSslHelper.h"
#include "common/SslPtr.h"

#include <array>

namespace QelCommon {

namespace {

namespace Api = LibSslApis;

// Stands in for an empty or blank-only version text, so such a setting gives TLS 1.2 plus TLS 1.3.
constexpr std::string_view kDefaultVersion = "TLSv1.2";
constexpr std::string_view kDefaultCiphers = "DEFAULT:!RC4";

// Always refused: everything below TLS 1.2, and renegotiation.
constexpr std::uint64_t kAlwaysOff =
    SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_RENEGOTIATION;

// What one word of the version text means; SetCtxProtocol turns it into a flag, a warning, or
// both.
enum class Token { Below12, Tls12, Any, Tls13, Unknown };

// The spellings in these tables must be lower case, because Classify compares them with text that
// has already been lowered.
constexpr std::array<std::string_view, 12> kBelow12{
    "ssl3",    "sslv3",   "tls1",    "tlsv1",   "tls1.0",  "tls1_0",
    "tlsv1.0", "tlsv1_0", "tls1.1",  "tls1_1",  "tlsv1.1", "tlsv1_1",
};
constexpr std::array<std::string_view, 4> kTls12{"tls1.2", "tls1_2", "tlsv1.2", "tlsv1_2"};
constexpr std::array<std::string_view, 4> kTls13{"tls1.3", "tls1_3", "tlsv1.3", "tlsv1_3"};
constexpr std::string_view kAny = "sslv23";

// Expects the token already in lower case; "TLSv1.2" passed as written would come back as Unknown.
Token Classify(const std::string& lower)
{
    auto in = [&](const auto& set) {
        for (auto t : set)
            if (t == lower)
                return true;
        return false;
    };
    if (in(kBelow12))
        return Token::Below12;
    if (in(kTls12))
        return Token::Tls12;
    if (lower == kAny)
        return Token::Any;
    if (in(kTls13))
        return Token::Tls13;
    return Token::Unknown;
}

// The forms that turn a version on, for the warning about a token that is
// none of them: a typo is then fixed without looking anything up.
std::string AcceptedForms()
{
    std::string text;
    // Both tables have the same array type, which is what lets their addresses share one list; a
    // table of another length would not compile here.
    for (const auto* set : {&kTls12, &kTls13})
        for (std::string_view form : *set)
            text.append(form).append(", ");
    return text.append(kAny);
}

// Split at blanks when there is one, else at commas; empty pieces dropped.
std::vector<std::string> Tokens(std::string_view text)
{
    // A blank wins over a comma. "TLSv1.3, TLSv1.2" is cut at the blank, so its first piece is
    // "TLSv1.3," with the comma, which Classify reports as Unknown.
    char sep = text.find(' ') != std::string_view::npos ? ' '
             : text.find(',') != std::string_view::npos ? ','
                                                         : '\0';
    std::vector<std::string> out;
    if (sep == '\0') {
        out.emplace_back(text);
        return out;
    }
    std::size_t start = 0;
    // Moving start past the end of the text is what ends the loop. For "a,,b" the pieces start at
    // 0, 2 and 3; the middle one is empty and dropped, and start then becomes 5.
    while (start <= text.size()) {
        std::size_t end = text.find(sep, start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > start)
            out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Changes only A to Z, so the result does not depend on the process locale.
std::string AsciiLower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// True for empty text as well; a tab does not count as blank.
bool IsBlank(std::string_view text)
{
    return text.find_first_not_of(' ') == std::string_view::npos;
}

}  // namespace

std::vector<std::string> LibSslHelper::SetCtxProtocol(SSL_CTX* ctx, std::string_view version)
{
    std::vector<std::string> warnings;
    if (ctx == nullptr)
        return warnings;
    if (IsBlank(version))
        version = kDefaultVersion;
    bool allowTls12 = false;
    for (const auto& token : Tokens(version)) {
        switch (Classify(AsciiLower(token))) {
        // Leaves allowTls12 alone, so "tls1.1" on its own yields a context that speaks only TLS
        // 1.3.
        case Token::Below12:
            warnings.push_back("SSL protocol '" + token + "' is not enabled: the lowest protocol is TLS 1.2.");
            break;
        case Token::Tls12:
            allowTls12 = true;
            break;
        case Token::Any:
            allowTls12 = true;
            warnings.push_back("SSL protocol '" + token +
                               "': SSLv3, TLS 1.0 and TLS 1.1 are not enabled: the lowest protocol is TLS 1.2.");
            break;
        // Nothing to record: no branch ever sets the option that would turn TLS 1.3 off.
        case Token::Tls13:
            break;
        // A misspelt token still turns TLS 1.2 on, so a typo does not shut out TLS 1.2 clients.
        case Token::Unknown:
            allowTls12 = true;
            warnings.push_back("Unknown SSL protocol '" + token + "' is taken as TLS 1.2; the accepted forms are " +
                               AcceptedForms() + " (separated by blanks, or by commas when there is no blank).");
            break;
        }
    }
    std::uint64_t options = kAlwaysOff | (allowTls12 ? 0 : SSL_OP_NO_TLSv1_2);
    // Setting options only adds bits, so old version bits must be cleared first. Otherwise a
    // context once set to "TLSv1.3" would keep SSL_OP_NO_TLSv1_2 after a later call with
    // "TLSv1.2".
    Api::SSL_CTX_clear_options(ctx, SSL_OP_NO_SSL_MASK | SSL_OP_NO_RENEGOTIATION);
    Api::SSL_CTX_set_options(ctx, options);
    return warnings;
}

std::vector<std::string> LibSslHelper::SetCtxCipherList(SSL_CTX* ctx, std::string_view ciphers)
{
    std::vector<std::string> warnings;
    if (ctx == nullptr)
        return warnings;
    std::string list(ciphers.empty() ? kDefaultCiphers : ciphers);
    // ERR_get_error returns the oldest queued error, so leftovers from earlier calls on this
    // thread must go, or the warning could name the wrong cause.
    ERR_clear_error();
    // OpenSSL replaces the list even when it refuses the text (leaving only
    // the TLS 1.3 suites), so the text is tried on a scratch context first.
    SslCtxPtr scratch(Api::SSL_CTX_new(Api::TLS_server_method()));
    bool accepted = scratch && Api::SSL_CTX_set_cipher_list(scratch.get(), list.c_str()) == 1 &&
                    Api::SSL_CTX_set_cipher_list(ctx, list.c_str()) == 1;
    if (!accepted) {
        std::string error = GetErrString(Api::ERR_get_error());
        // One failure can queue several entries; any left behind could confuse a later
        // SSL_get_error on this thread.
        ERR_clear_error();
        warnings.push_back("SSL cipher list '" + list + "' refused (" + error +
                           "); the previous list is kept.");
    }
    // Applied whether or not the list was accepted: the server's cipher order decides either way.
    Api::SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    return warnings;
}

}  // namespace QelCommon
