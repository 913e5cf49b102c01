// Server TLS contexts of the main server: one OpenSSL context per
// certificate set, chosen by the client's server name during the hand-shake
// from a table that follows the loaded sites.
//
// Contexts are counted references: the site that made one holds one, the
// server-name table holds one for each context it serves, and every session
// made from one holds its own. A context that a reload or stop replaced is
// freed, with its copies for the event loops, once the last of them is gone.
#pragma once

#include "common/SslPtr.h"

#include <openssl/ssl.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace QelCommon {

class LibSslHelper {
public:
    using Generate_Session_Callback = GEN_SESSION_CB;

    struct CreatedCtx {
        SslCtxPtr Ctx;
        // Settings that could not be applied as written (protocol tokens
        // below the TLS 1.2 floor or unknown, a refused cipher list, the
        // curve); the caller writes them to the system log.
        std::vector<std::string> Warnings;
    };

    // A loaded site's context and its host list, as the table of loaded
    // sites holds them.
    struct ServedCtx {
        SSL_CTX* Ctx = nullptr;
        std::vector<std::string> Names;
    };

    // A context chosen for a hand-shake, with a reference of the caller's:
    // release it once the session holds the context (SSL_new,
    // SSL_set_SSL_CTX). LoopCtx is Ctx's copy for the loop asked for (Ctx
    // itself when it has none); it lives as long as Ctx.
    struct ChosenCtx {
        SslCtxPtr Ctx;
        SSL_CTX* LoopCtx = nullptr;
    };

    // certFiles and keyFiles are paired by index. A certificate whose name
    // ends in ".cer" or ".der" (any case) is read as ASN.1, otherwise PEM;
    // keys are PEM. Throws std::invalid_argument for missing or unpaired
    // lists, std::runtime_error with the failure text otherwise. Registers
    // nothing: a context is served only once a loaded site lists it
    // (ServeContexts).
    static CreatedCtx CreateCTX(const std::vector<std::string>& certFiles,
                                const std::vector<std::string>& keyFiles,
                                std::string_view version,
                                std::string_view ciphers);

    // Replaces the server-name table in one step with the contexts of the
    // loaded sites, in table order. A name that several sites list goes to
    // the later one. The default context is that of the later site whose
    // host list is empty or holds "*" or "*.*"; failing that, the first
    // one's; none when the list is empty. Sessions already made keep their
    // contexts.
    static void ServeContexts(std::span<const ServedCtx> sites);

    // The context for a server name (ASCII case ignored): the exact name,
    // then "*." wildcards for all but the last two labels; null if none.
    static SslCtxPtr FindCtxByServerName(std::string_view host_name);
    static SslCtxPtr DefaultCTX();
    // Both look-ups in one: the context for the name (none when empty),
    // else the default one when orDefault; with its copy for `loop`.
    // Ctx is null when there is none.
    static ChosenCtx ChooseCtx(std::string_view host_name, bool orDefault, int loop);

    // Before the first context: make each context again for each of
    // `loops` event loops, in a library context of that loop's own (see
    // ForLoop). Later calls change nothing.
    static void UseLoopContexts(int loops);
    // The copy of ctx (one made here) for an event loop; ctx itself when it
    // has none. Valid while the caller holds ctx. A session made on it
    // keeps ctx's session cache and ticket keys: create it from ctx, then
    // move it to the copy.
    static SSL_CTX* ForLoop(SSL_CTX* ctx, int loop);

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

    // For contexts and sessions the caller owns.
    static void FreeCTX(SSL_CTX* ctx);
    static void CloseSslAndFree(SSL* ssl);
};

}  // namespace QelCommon
