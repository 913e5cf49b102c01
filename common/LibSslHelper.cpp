#include "common/LibSslHelper.h"

#include "common/LibSslApis.h"
#include "common/SslPtr.h"
#include "engine/Immortal.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace QelCommon {

namespace {

namespace Api = LibSslApis;

constexpr int kVerifyDepth = 10;
constexpr unsigned char kSessionIdPrefix[] = {'Q', 'E', 'L', '_'};
constexpr int kSessionIdTries = 10;

std::string AsciiLower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The loops' library contexts, one per event loop, made once; none when
// the program runs no loops. Never freed: a copy made in one must not
// outlive it, and a loop may still end a session while the process exits.
class LoopLibraries {
public:
    void UseLoops(int count)
    {
        std::lock_guard lock(lock_);
        if (!libs_.empty() || count <= 0)
            return;
        for (int i = 0; i < count; ++i) {
            OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
            if (lib == nullptr)
                break;
            libs_.push_back(lib);
        }
    }

    std::vector<OSSL_LIB_CTX*> Libs() const
    {
        std::lock_guard lock(lock_);
        return libs_;
    }

private:
    mutable std::mutex lock_;
    std::vector<OSSL_LIB_CTX*> libs_;
};

LoopLibraries& Libraries()
{
    static QelEpollEngine::Immortal<LoopLibraries> libraries;
    return *libraries;
}

// A context's copies, one per event loop, each made in that loop's own
// library context: OpenSSL 3 takes shared read locks and counts shared
// references on every algorithm it looks up during a hand-shake, and
// threads that share one library context contend on them. The family is
// the context's own ex-data and goes with it; a session moved to a copy
// holds the copy itself, and a copy carries nothing but its loop number.
struct CtxFamily {
    std::vector<SslCtxPtr> PerLoop;

    SSL_CTX* ForLoop(SSL_CTX* main, int loop) const
    {
        return loop >= 0 && static_cast<std::size_t>(loop) < PerLoop.size() ? PerLoop[loop].get() : main;
    }
};

void FreeFamily(void* parent, void* ptr, CRYPTO_EX_DATA* data, int index, long argl, void* argp);

// Ex-data slots: the family of a context made here, and the loop number
// (plus one) of a copy.
struct ExIndexes {
    int Family = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeFamily);
    int Loop = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
};

const ExIndexes& Indexes()
{
    static const ExIndexes indexes;
    return indexes;
}

int LoopOf(SSL_CTX* ctx)
{
    if (ctx == nullptr)
        return -1;
    return static_cast<int>(reinterpret_cast<std::intptr_t>(SSL_CTX_get_ex_data(ctx, Indexes().Loop))) - 1;
}

// What the server-name table serves, replaced whole on every change.
struct Served {
    std::unordered_map<std::string, SSL_CTX*> Names;
    SSL_CTX* Default = nullptr;
    std::vector<SslCtxPtr> Held;  // a reference to each context above
};

SslCtxPtr Reference(SSL_CTX* ctx)
{
    if (ctx == nullptr || SSL_CTX_up_ref(ctx) != 1)
        return nullptr;
    return SslCtxPtr(ctx);
}

// The server-name table. Every look-up takes its reference under the lock,
// so a context the table drops meanwhile stays whole for the caller. The
// families are read under it too, and freed under it (FreeFamily): a
// family's last reader and its freeing may meet only through OpenSSL's
// reference counts otherwise. Never destroyed: contexts may be freed while
// the process exits.
class CtxTable {
public:
    CtxTable()
    {
        Api::SSL_library_init();
        Indexes();
    }

    void Serve(Served next)
    {
        {
            std::unique_lock lock(lock_);
            std::swap(served_, next);
        }
        // The contexts dropped go outside the lock: freeing one frees its
        // family under it.
    }

    SslCtxPtr Find(std::string_view name) const
    {
        std::shared_lock lock(lock_);
        return Reference(FindLocked(name));
    }

    SslCtxPtr Default() const
    {
        std::shared_lock lock(lock_);
        return Reference(served_.Default);
    }

    LibSslHelper::ChosenCtx Choose(std::string_view name, bool orDefault, int loop) const
    {
        LibSslHelper::ChosenCtx chosen;
        std::shared_lock lock(lock_);
        SSL_CTX* ctx = name.empty() ? nullptr : FindLocked(name);
        if (ctx == nullptr && orDefault)
            ctx = served_.Default;
        chosen.Ctx = Reference(ctx);
        if (chosen.Ctx)
            chosen.LoopCtx = ForLoopLocked(ctx, loop);
        return chosen;
    }

    SSL_CTX* ForLoop(SSL_CTX* ctx, int loop) const
    {
        std::shared_lock lock(lock_);
        return ForLoopLocked(ctx, loop);
    }

    // The family's copies leave under the lock and are dropped after it.
    void Forget(std::unique_ptr<CtxFamily> family)
    {
        std::vector<SslCtxPtr> copies;
        {
            std::unique_lock lock(lock_);
            copies.swap(family->PerLoop);
            family.reset();
        }
    }

private:
    static SSL_CTX* ForLoopLocked(SSL_CTX* ctx, int loop)
    {
        if (ctx == nullptr)
            return nullptr;
        const auto* family = static_cast<const CtxFamily*>(SSL_CTX_get_ex_data(ctx, Indexes().Family));
        return family != nullptr ? family->ForLoop(ctx, loop) : ctx;
    }

    // "*" in place of each label but the last two, after the exact name.
    SSL_CTX* FindLocked(std::string_view hostName) const
    {
        std::string name = AsciiLower(hostName);
        std::vector<std::size_t> dots;
        for (std::size_t i = 0; i < name.size(); ++i)
            if (name[i] == '.')
                dots.push_back(i);
        const std::size_t labels = dots.size() + 1;
        if (labels < 2)
            return nullptr;
        if (auto it = served_.Names.find(name); it != served_.Names.end())
            return it->second;
        std::string wildcard;
        for (std::size_t i = 0; i + 3 <= labels; ++i) {
            wildcard.assign(1, '*');
            wildcard.append(name, dots[i], std::string::npos);
            if (auto it = served_.Names.find(wildcard); it != served_.Names.end())
                return it->second;
        }
        return nullptr;
    }

    mutable std::shared_mutex lock_;
    Served served_;
};

CtxTable& Table()
{
    static QelEpollEngine::Immortal<CtxTable> table;
    return *table;
}

void FreeFamily(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*data*/, int /*index*/, long /*argl*/,
                void* /*argp*/)
{
    if (ptr != nullptr)
        Table().Forget(std::unique_ptr<CtxFamily>(static_cast<CtxFamily*>(ptr)));
}

std::uint32_t Hash32(std::string_view text)
{
    std::uint32_t h = 2166136261u;  // FNV-1a
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

std::string Hex8(std::uint32_t value)
{
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", value);
    return buf;
}

bool IsAsn1CertificatePath(const std::string& path)
{
    std::string ext = AsciiLower(std::filesystem::path(path).extension().string());
    return ext == ".cer" || ext == ".der";
}

std::string TakeErrString()
{
    std::string text = LibSslHelper::GetErrString(Api::ERR_get_error());
    ERR_clear_error();
    return text;
}

// Moving a session to another context after the version and cipher are
// being negotiated is only safe when both would allow the same of them.
bool SameProtocolsAndCiphers(SSL* ssl, SSL_CTX* ctx)
{
    if ((Api::SSL_get_options(ssl) & SSL_OP_NO_SSL_MASK) !=
        (Api::SSL_CTX_get_options(ctx) & SSL_OP_NO_SSL_MASK))
        return false;
    if (SSL_get_min_proto_version(ssl) != SSL_CTX_get_min_proto_version(ctx) ||
        SSL_get_max_proto_version(ssl) != SSL_CTX_get_max_proto_version(ctx))
        return false;
    STACK_OF(SSL_CIPHER)* mine = Api::SSL_get_ciphers(ssl);
    STACK_OF(SSL_CIPHER)* theirs = Api::SSL_CTX_get_ciphers(ctx);
    if (mine == nullptr || theirs == nullptr)
        return mine == theirs;
    int count = sk_SSL_CIPHER_num(mine);
    if (count != sk_SSL_CIPHER_num(theirs))
        return false;
    for (int i = 0; i < count; ++i)
        if (SSL_CIPHER_get_id(sk_SSL_CIPHER_value(mine, i)) !=
            SSL_CIPHER_get_id(sk_SSL_CIPHER_value(theirs, i)))
            return false;
    return true;
}

// Each certificate goes out with the chain that its file's other
// certificates make (they are the context's verify locations). Built here
// once, it is not built anew, with a chain verification, in every
// hand-shake, where concurrent hand-shakes also raced to fill the caches of
// the stored certificates. A chain that cannot be built is left to the
// hand-shakes, as before.
void BuildChainsOnce(SSL_CTX* ctx)
{
    X509* current = SSL_CTX_get0_certificate(ctx);
    for (long more = SSL_CTX_set_current_cert(ctx, SSL_CERT_SET_FIRST); more == 1;
         more = SSL_CTX_set_current_cert(ctx, SSL_CERT_SET_NEXT))
        SSL_CTX_build_cert_chain(ctx, SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR | SSL_BUILD_CHAIN_FLAG_CLEAR_ERROR);
    if (current != nullptr)
        SSL_CTX_select_current_cert(ctx, current);
    ERR_clear_error();
}

// One server context from the files, in the library context `lib` (null:
// OpenSSL's default one).
SslCtxPtr MakeCtx(OSSL_LIB_CTX* lib, const std::vector<std::string>& certFiles,
                  const std::vector<std::string>& keyFiles, std::string_view version, std::string_view ciphers,
                  std::vector<std::string>& warnings)
{
    ERR_clear_error();
    SslCtxPtr ctx(SSL_CTX_new_ex(lib, nullptr, Api::TLS_server_method()));
    if (!ctx)
        throw std::runtime_error("Create ssl ctx failure. error:" + TakeErrString());

    // Its outcome does not matter: client certificates are not asked for.
    Api::SSL_CTX_load_verify_locations(ctx.get(), certFiles.front().c_str(), nullptr);
    ERR_clear_error();
    Api::SSL_CTX_set_verify_depth(ctx.get(), kVerifyDepth);

    std::string sidCtx = "Qel-" + Hex8(Hash32(certFiles.front())) + Hex8(Hash32(keyFiles.front()));
    Api::SSL_CTX_set_session_id_context(ctx.get(), reinterpret_cast<const unsigned char*>(sidCtx.data()),
                                        static_cast<unsigned int>(sidCtx.size()));
    Api::SSL_CTX_set_generate_session_id(ctx.get(), &LibSslHelper::Generate_Session_Id);

    for (std::size_t i = 0; i < certFiles.size(); ++i) {
        const std::string& cert = certFiles[i];
        const std::string& key = keyFiles[i];
        int type = IsAsn1CertificatePath(cert) ? SSL_FILETYPE_ASN1 : SSL_FILETYPE_PEM;
        if (Api::SSL_CTX_use_certificate_file(ctx.get(), cert.c_str(), type) != 1)
            throw std::runtime_error("Use certificate failure: \"" + TakeErrString() + "\", file:" + cert);
        int rc = Api::SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM);
        if (rc != 1) {
            unsigned long code = Api::ERR_get_error();
            std::string text = LibSslHelper::GetErrString(code);
            ERR_clear_error();
            throw std::runtime_error(
                "Use privateKey file failure: \n--> SSL_CTX_use_privatekey_file() reutrn:" +
                std::to_string(rc) + ", ssl_err_code:" + std::to_string(code) + ", ssl message:" + text);
        }
        if (Api::SSL_CTX_check_private_key(ctx.get()) != 1) {
            ERR_clear_error();
            throw std::runtime_error("* Failed to check the certificate private key, file:" + key);
        }
    }

    BuildChainsOnce(ctx.get());

    Api::SSL_CTX_set_tlsext_servername_callback(ctx.get(), &LibSslHelper::SSL_ServerName_Cb);

    warnings = LibSslHelper::SetCtxProtocol(ctx.get(), version);
    // prime256v1 first, where the server chooses; X25519 too, since most
    // clients send their first key share for it and would otherwise need a
    // HelloRetryRequest (a round trip and a second key share) every time.
    if (Api::SSL_CTX_set1_groups_list(ctx.get(), "prime256v1:X25519") != 1)
        warnings.push_back("Can't set the ECDH curve prime256v1: " + TakeErrString());
    for (auto& warning : LibSslHelper::SetCtxCipherList(ctx.get(), ciphers))
        warnings.push_back(std::move(warning));

    return ctx;
}

}  // namespace

LibSslHelper::CreatedCtx LibSslHelper::CreateCTX(const std::vector<std::string>& certFiles,
                                                 const std::vector<std::string>& keyFiles,
                                                 std::string_view version,
                                                 std::string_view ciphers)
{
    if (certFiles.empty() || keyFiles.empty() || certFiles.size() != keyFiles.size())
        throw std::invalid_argument("certFiles, keyFiles");
    for (std::size_t i = 0; i < certFiles.size(); ++i) {
        std::error_code ec;
        if (!std::filesystem::exists(certFiles[i], ec))
            throw std::runtime_error("* Can't found certificate file:" + certFiles[i]);
        if (!std::filesystem::exists(keyFiles[i], ec))
            throw std::runtime_error("* Can't Found certificate private key file: " + keyFiles[i]);
    }

    Table();  // OpenSSL is initialised first
    CreatedCtx result;
    result.Ctx = MakeCtx(nullptr, certFiles, keyFiles, version, ciphers, result.Warnings);

    // Copies for the event loops, made from the same files now; if one
    // cannot be made, every loop stays on the main context.
    auto family = std::make_unique<CtxFamily>();
    for (OSSL_LIB_CTX* lib : Libraries().Libs()) {
        SslCtxPtr copy;
        try {
            std::vector<std::string> ignored;
            copy = MakeCtx(lib, certFiles, keyFiles, version, ciphers, ignored);
        } catch (const std::exception&) {
            ERR_clear_error();
        }
        if (!copy) {
            family->PerLoop.clear();
            break;
        }
        const auto loopPlusOne = static_cast<std::intptr_t>(family->PerLoop.size()) + 1;
        SSL_CTX_set_ex_data(copy.get(), Indexes().Loop, reinterpret_cast<void*>(loopPlusOne));
        family->PerLoop.push_back(std::move(copy));
    }
    // From here the context frees its family (FreeFamily).
    if (SSL_CTX_set_ex_data(result.Ctx.get(), Indexes().Family, family.get()) == 1)
        family.release();
    return result;
}

void LibSslHelper::ServeContexts(std::span<const ServedCtx> sites)
{
    Served next;
    std::unordered_set<SSL_CTX*> held;
    SSL_CTX* first = nullptr;
    for (const ServedCtx& site : sites) {
        if (site.Ctx == nullptr)
            continue;
        if (!held.contains(site.Ctx)) {
            SslCtxPtr reference = Reference(site.Ctx);
            if (!reference)
                continue;
            held.insert(site.Ctx);
            next.Held.push_back(std::move(reference));
        }
        if (first == nullptr)
            first = site.Ctx;
        bool anyHost = site.Names.empty();
        for (const std::string& name : site.Names) {
            if (name.empty())
                continue;
            anyHost = anyHost || name == "*" || name == "*.*";
            next.Names[AsciiLower(name)] = site.Ctx;
        }
        if (anyHost)
            next.Default = site.Ctx;
    }
    if (next.Default == nullptr)
        next.Default = first;
    Table().Serve(std::move(next));
}

SslCtxPtr LibSslHelper::FindCtxByServerName(std::string_view host_name)
{
    if (host_name.empty())
        return nullptr;
    return Table().Find(host_name);
}

SslCtxPtr LibSslHelper::DefaultCTX()
{
    return Table().Default();
}

LibSslHelper::ChosenCtx LibSslHelper::ChooseCtx(std::string_view host_name, bool orDefault, int loop)
{
    return Table().Choose(host_name, orDefault, loop);
}

void LibSslHelper::UseLoopContexts(int loops)
{
    Table();  // OpenSSL is initialised first
    Libraries().UseLoops(loops);
}

SSL_CTX* LibSslHelper::ForLoop(SSL_CTX* ctx, int loop)
{
    return Table().ForLoop(ctx, loop);
}

int LibSslHelper::SSL_ServerName_Cb(SSL* ssl, int* int_ad, void* /*arg*/)
{
    if (ssl == nullptr)
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    const char* name = Api::SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (name == nullptr || *name == '\0')
        return SSL_TLSEXT_ERR_OK;
    // Stay on the copy of the loop the session was made on.
    SSL_CTX* current = Api::SSL_get_SSL_CTX(ssl);
    const ChosenCtx chosen = ChooseCtx(name, false, LoopOf(current));
    if (!chosen.Ctx)
        return SSL_TLSEXT_ERR_NOACK;
    SSL_CTX* found = chosen.LoopCtx;
    if (found == current)
        return SSL_TLSEXT_ERR_OK;
    // The session takes a reference of its own; the look-up's goes on return.
    if (!SameProtocolsAndCiphers(ssl, found) || Api::SSL_set_SSL_CTX(ssl, found) == nullptr) {
        if (int_ad != nullptr)
            *int_ad = SSL_AD_HANDSHAKE_FAILURE;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    Api::SSL_set_verify(ssl, Api::SSL_CTX_get_verify_mode(found), Api::SSL_CTX_get_verify_callback(found));
    Api::SSL_set_verify_depth(ssl, kVerifyDepth);
    Api::SSL_clear_options(ssl, ~static_cast<std::uint64_t>(0));
    Api::SSL_set_options(ssl, Api::SSL_CTX_get_options(found));
    return SSL_TLSEXT_ERR_OK;
}

int LibSslHelper::Generate_Session_Id(SSL* ssl, unsigned char* id_addr, unsigned int* id_len_addr)
{
    unsigned int len = *id_len_addr;
    std::size_t prefix = std::min<std::size_t>(sizeof kSessionIdPrefix, len);
    for (int tries = 0; tries < kSessionIdTries; ++tries) {
        if (Api::RAND_bytes(id_addr, static_cast<int>(len)) != 1)
            continue;
        std::memcpy(id_addr, kSessionIdPrefix, prefix);
        if (!Api::SSL_has_matching_session_id(ssl, id_addr, len))
            return 1;
    }
    return 0;
}

std::string LibSslHelper::GetErrString(std::uint64_t err)
{
    char buffer[2048] = {};
    Api::ERR_error_string_n(static_cast<unsigned long>(err), buffer, sizeof buffer);
    return std::string(buffer);
}

std::optional<std::string> LibSslHelper::GetServerName(const SSL* ssl)
{
    if (ssl == nullptr)
        return std::nullopt;
    const char* name = Api::SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (name == nullptr)
        return std::nullopt;
    return std::string(name);
}

void LibSslHelper::FreeCTX(SSL_CTX* ctx)
{
    if (ctx != nullptr)
        Api::SSL_CTX_free(ctx);
}

void LibSslHelper::CloseSslAndFree(SSL* ssl)
{
    if (ssl != nullptr)
        Api::SSL_free(ssl);
}

}  // namespace QelCommon
