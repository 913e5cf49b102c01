// gzip streams (RFC 1952) through zlib.
#include "common/QelFuncs.h"

#include "common/Libc.h"

#include <cstdint>
#include <cerrno>
#include <stdexcept>
#include <vector>
#include <zlib.h>

namespace QelCommon::QelFuncs {

namespace {

// Packs and unpacks gzip data, as whole buffers in memory or, for packing only, from one
// descriptor to another in fixed pieces. The public buffer functions just choose the container
// type and hand over to the two templates, which throw when zlib reports a failure; the descriptor
// version returns false instead. Each call sets up its own z_stream, so calls share no state.
constexpr int kGzipWindow = 15 + 16;  // zlib's way of asking for a gzip wrapper
constexpr size_t kStep = 4096;

std::runtime_error ZlibError(const char* what, const z_stream& zs, int code)
{
    return std::runtime_error(std::string(what) + ": " + (zs.msg ? zs.msg : zError(code)));
}

// zlib counts input in a 32-bit uInt, so a larger size would be cut by the casts in the callers;
// exactly UINT32_MAX still passes.
void CheckSize(size_t size)
{
    if (size > UINT32_MAX)
        throw std::length_error("gzip data larger than 4 GiB");
}

template <class Out>
Out Compress(const uint8_t* data, size_t size)
{
    CheckSize(size);
    z_stream zs{};
    if (int rc = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY); rc != Z_OK)
        throw ZlibError("gzip compression failed", zs, rc);
    Out out;
    // deflateBound gives the worst-case size for the settings of this stream, so it has to follow
    // deflateInit2. That room is what lets a single deflate call with Z_FINISH end the stream.
    out.resize(deflateBound(&zs, static_cast<uLong>(size)) + 32);
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(size);
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    size_t produced = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END)
        throw ZlibError("gzip compression failed", zs, rc);
    out.resize(produced);
    return out;
}

template <class Out>
Out Decompress(const uint8_t* data, size_t size)
{
    CheckSize(size);
    z_stream zs{};
    if (int rc = inflateInit2(&zs, kGzipWindow); rc != Z_OK)
        throw ZlibError("gzip data is invalid", zs, rc);
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(size);
    Out out;
    int rc = Z_OK;
    for (;;) {
        size_t old = out.size();
        // Grows by one step, then is cut back to what inflate wrote: with old 4096 and 1000 bytes
        // left free, the size becomes 4096 + 4096 - 1000 = 7192.
        out.resize(old + kStep);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + old);
        zs.avail_out = static_cast<uInt>(kStep);
        rc = inflate(&zs, Z_NO_FLUSH);
        out.resize(old + kStep - zs.avail_out);
        if (rc == Z_STREAM_END) {
            // Concatenated members (as gzip writes for several inputs) go on.
            if (zs.avail_in == 0)
                break;
            // The reset keeps next_in and avail_in, so the next member is read from where this one
            // ended. Leftover bytes that are no gzip member make the whole call fail.
            inflateReset(&zs);
            continue;
        }
        // Empty input is refused here: inflate makes no progress and returns Z_BUF_ERROR with the
        // output still free.
        if (rc != Z_OK && !(rc == Z_BUF_ERROR && zs.avail_out == 0)) {
            std::runtime_error error = ZlibError("gzip data is invalid", zs, rc);
            inflateEnd(&zs);
            throw error;
        }
        if (zs.avail_in == 0 && zs.avail_out != 0) {
            // All input used, the stream not ended: truncated data.
            inflateEnd(&zs);
            throw std::runtime_error("gzip data is invalid: unexpected end of stream");
        }
    }
    inflateEnd(&zs);
    return out;
}

}  // namespace

std::vector<uint8_t> GZipCompress(std::span<const uint8_t> xBytes)
{
    return Compress<std::vector<uint8_t>>(xBytes.data(), xBytes.size());
}

std::string GZipCompress(std::string_view xBytes)
{
    return Compress<std::string>(reinterpret_cast<const uint8_t*>(xBytes.data()), xBytes.size());
}

bool GZipCompressFile(int from, int to)
{
    constexpr size_t kPiece = 256 * 1024;
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    std::vector<uint8_t> in(kPiece), out(kPiece);
    bool ok = true;
    int flush = Z_NO_FLUSH;
    while (ok && flush != Z_FINISH) {
        const ssize_t n = Libc::Read(from, in.data(), in.size());
        if (n < 0) {
            if (Libc::LastErrno() == EINTR)
                continue;
            ok = false;
            break;
        }
        // A read of 0 bytes is the end of the input and selects Z_FINISH, so even an empty input
        // yields a complete gzip stream.
        flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
        zs.next_in = in.data();
        zs.avail_in = static_cast<uInt>(n);
        // Repeats while deflate fills the buffer. If the last call filled it exactly, the next may
        // return Z_BUF_ERROR with 0 bytes, which is harmless; hence only Z_STREAM_ERROR counts as
        // failure.
        do {
            zs.next_out = out.data();
            zs.avail_out = static_cast<uInt>(out.size());
            const int rc = deflate(&zs, flush);
            if (rc == Z_STREAM_ERROR) {
                ok = false;
                break;
            }
            const size_t produced = out.size() - zs.avail_out;
            for (size_t done = 0; ok && done < produced;) {
                const ssize_t w = Libc::Write(to, out.data() + done, produced - done);
                if (w > 0)
                    done += static_cast<size_t>(w);
                else if (w < 0 && Libc::LastErrno() == EINTR)
                    continue;
                else {
                    // A write of 0 bytes sets no errno, so one is supplied for a caller that looks
                    // at it.
                    if (w == 0)
                        Libc::SetLastErrno(ENOSPC);
                    ok = false;
                }
            }
        } while (ok && zs.avail_out == 0);
    }
    deflateEnd(&zs);
    return ok;
}

std::vector<uint8_t> GZipDecompress(std::span<const uint8_t> xBytes)
{
    return Decompress<std::vector<uint8_t>>(xBytes.data(), xBytes.size());
}

std::string GZipDecompress(std::string_view xBytes)
{
    return Decompress<std::string>(reinterpret_cast<const uint8_t*>(xBytes.data()), xBytes.size());
}

}  // namespace QelCommon::QelFuncs
