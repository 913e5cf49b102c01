// Server TLS contexts of the main server: one OpenSSL context per
// certificate set, registered under the site's host names, chosen again by
// the client's server name during the hand-shake. Contexts made here are
// owned by this table and live until the process ends: callers never free
// them.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QelCommon {

class LibSslHelper {
public:
    using Generate_Session_Callback = GEN_SESSION_CB;

    struct CreatedCtx {
        SSL_CTX* Ctx = nullptr;
        // Settings that could not be applied as written (protocol tokens
        // below the TLS 1.2 floor or unknown, a refused cipher list, the
        // curve); the caller writes them to the system log.
        std::vector<std::string> Warnings;
    };

    // certFiles and keyFiles are paired by index. A certificate whose name
    // ends in ".cer" or ".der" (any case) is read as ASN.1, otherwise PEM;
    // keys are PEM. Throws std::invalid_argument for missing or unpaired
    // lists, std::runtime_error with the failure text otherwise; nothing is
    // registered then. A name "*" makes the context the default.
    static CreatedCtx CreateCTX(const std::vector<std::string>& certFiles,
                                const std::vector<std::string>& keyFiles,
                                std::string_view version,
                                const std::vector<std::string>& serverNames,
                                std::string_view ciphers);

    // The context for a server name (ASCII case ignored): the exact name,
    // then "*." wildcards for all but the last two labels; null if none.
    static SSL_CTX* FindCtxByServerName(std::string_view host_name);

    // Before the first context: make each context again for each of
    // `loops` event loops, in a library context of that loop's own (see
    // ForLoop). Later calls change nothing.
    static void UseLoopContexts(int loops);
    // The copy of ctx (one made here) for an event loop; ctx itself when it
    // has none. A session made on it keeps ctx's session cache and ticket
    // keys: create it from ctx, then move it to the copy.
    static SSL_CTX* ForLoop(SSL_CTX* ctx, int loop);

    static SSL_CTX* DefaultCTX();
    static void DefaultCTX(SSL_CTX* ctx);

    // Protocol options of a context. TLS 1.2 is the lowest protocol ever
    // allowed, TLS 1.3 is always allowed; TLS 1.2 only when the text asks
    // for it (the empty text is "TLSv1.2"). Returns what was not applied.
    static std::vector<std::string> SetCtxProtocol(SSL_CTX* ctx, std::string_view version);
    // TLS 1.2-and-earlier cipher list (empty: "DEFAULT:!RC4") and server
    // preference. A refused list leaves the previous one and is reported.
    static std::vector<std::string> SetCtxCipherList(SSL_CTX* ctx, std::string_view ciphers);

    // Server-name callback of every context made here.
    static int SSL_ServerName_Cb(SSL* ssl, int* int_ad, void* arg);
    // Random session ids that start with "QEL_".
    static int Generate_Session_Id(SSL* ssl, unsigned char* id_addr, unsigned int* id_len_addr);

    static std::string GetErrString(std::uint64_t err);
    static std::optional<std::string> GetServerName(const SSL* ssl);

    // For contexts and sessions the caller owns (not those made here).
    static void FreeCTX(SSL_CTX* ctx);
    static void CloseSslAndFree(SSL* ssl);
};

}  // namespace QelCommon
