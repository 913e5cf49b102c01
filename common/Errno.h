// Linux error numbers and signal numbers as typed values, with the
// symbolic names ("ENOENT") that messages show. The C names are macros, so
// each enumerator carries a trailing underscore: Errno::ENOENT_.
#pragma once

#include <string>

namespace QelCommon {

// One table feeds the enum below and the number check and name lookup in Errno.cpp: each user
// passes a macro that turns a name and a number into the text it needs. 41 and 58 have no entry,
// as Linux gives them no name of their own, so ErrnoText(41) returns "41". An alias such as
// EWOULDBLOCK, equal to EAGAIN, cannot be listed: a second entry for 11 would repeat a case label
// in ErrnoName. The last entry ends in a backslash too, so the blank line after it must stay, or
// the enum's first line would join the macro.
#define QEL_ERRNO_LIST(X) \
    X(EPERM, 1) \
    X(ENOENT, 2) \
    X(ESRCH, 3) \
    X(EINTR, 4) \
    X(EIO, 5) \
    X(ENXIO, 6) \
    X(E2BIG, 7) \
    X(ENOEXEC, 8) \
    X(EBADF, 9) \
    X(ECHILD, 10) \
    X(EAGAIN, 11) \
    X(ENOMEM, 12) \
    X(EACCES, 13) \
    X(EFAULT, 14) \
    X(ENOTBLK, 15) \
    X(EBUSY, 16) \
    X(EEXIST, 17) \
    X(EXDEV, 18) \
    X(ENODEV, 19) \
    X(ENOTDIR, 20) \
    X(EISDIR, 21) \
    X(EINVAL, 22) \
    X(ENFILE, 23) \
    X(EMFILE, 24) \
    X(ENOTTY, 25) \
    X(ETXTBSY, 26) \
    X(EFBIG, 27) \
    X(ENOSPC, 28) \
    X(ESPIPE, 29) \
    X(EROFS, 30) \
    X(EMLINK, 31) \
    X(EPIPE, 32) \
    X(EDOM, 33) \
    X(ERANGE, 34) \
    X(EDEADLK, 35) \
    X(ENAMETOOLONG, 36) \
    X(ENOLCK, 37) \
    X(ENOSYS, 38) \
    X(ENOTEMPTY, 39) \
    X(ELOOP, 40) \
    X(ENOMSG, 42) \
    X(EIDRM, 43) \
    X(ECHRNG, 44) \
    X(EL2NSYNC, 45) \
    X(EL3HLT, 46) \
    X(EL3RST, 47) \
    X(ELNRNG, 48) \
    X(EUNATCH, 49) \
    X(ENOCSI, 50) \
    X(EL2HLT, 51) \
    X(EBADE, 52) \
    X(EBADR, 53) \
    X(EXFULL, 54) \
    X(ENOANO, 55) \
    X(EBADRQC, 56) \
    X(EBADSLT, 57) \
    X(EBFONT, 59) \
    X(ENOSTR, 60) \
    X(ENODATA, 61) \
    X(ETIME, 62) \
    X(ENOSR, 63) \
    X(ENONET, 64) \
    X(ENOPKG, 65) \
    X(EREMOTE, 66) \
    X(ENOLINK, 67) \
    X(EADV, 68) \
    X(ESRMNT, 69) \
    X(ECOMM, 70) \
    X(EPROTO, 71) \
    X(EMULTIHOP, 72) \
    X(EDOTDOT, 73) \
    X(EBADMSG, 74) \
    X(EOVERFLOW, 75) \
    X(ENOTUNIQ, 76) \
    X(EBADFD, 77) \
    X(EREMCHG, 78) \
    X(ELIBACC, 79) \
    X(ELIBBAD, 80) \
    X(ELIBSCN, 81) \
    X(ELIBMAX, 82) \
    X(ELIBEXEC, 83) \
    X(EILSEQ, 84) \
    X(ERESTART, 85) \
    X(ESTRPIPE, 86) \
    X(EUSERS, 87) \
    X(ENOTSOCK, 88) \
    X(EDESTADDRREQ, 89) \
    X(EMSGSIZE, 90) \
    X(EPROTOTYPE, 91) \
    X(ENOPROTOOPT, 92) \
    X(EPROTONOSUPPORT, 93) \
    X(ESOCKTNOSUPPORT, 94) \
    X(EOPNOTSUPP, 95) \
    X(EPFNOSUPPORT, 96) \
    X(EAFNOSUPPORT, 97) \
    X(EADDRINUSE, 98) \
    X(EADDRNOTAVAIL, 99) \
    X(ENETDOWN, 100) \
    X(ENETUNREACH, 101) \
    X(ENETRESET, 102) \
    X(ECONNABORTED, 103) \
    X(ECONNRESET, 104) \
    X(ENOBUFS, 105) \
    X(EISCONN, 106) \
    X(ENOTCONN, 107) \
    X(ESHUTDOWN, 108) \
    X(ETOOMANYREFS, 109) \
    X(ETIMEDOUT, 110) \
    X(ECONNREFUSED, 111) \
    X(EHOSTDOWN, 112) \
    X(EHOSTUNREACH, 113) \
    X(EALREADY, 114) \
    X(EINPROGRESS, 115) \
    X(ESTALE, 116) \
    X(EUCLEAN, 117) \
    X(ENOTNAM, 118) \
    X(ENAVAIL, 119) \
    X(EISNAM, 120) \
    X(EREMOTEIO, 121) \
    X(EDQUOT, 122) \
    X(ENOMEDIUM, 123) \
    X(EMEDIUMTYPE, 124) \
    X(ECANCELED, 125) \
    X(ENOKEY, 126) \
    X(EKEYEXPIRED, 127) \
    X(EKEYREVOKED, 128) \
    X(EKEYREJECTED, 129) \
    X(EOWNERDEAD, 130) \
    X(ENOTRECOVERABLE, 131) \
    X(ERFKILL, 132) \
    X(EHWPOISON, 133) \

enum class Errno : int {
// Operands of ## are not macro-expanded, so ENOENT becomes ENOENT_ even where <cerrno> has already
// defined ENOENT as 2.
#define QEL_ERRNO_ENUM(name, value) name##_ = value,
    QEL_ERRNO_LIST(QEL_ERRNO_ENUM)
#undef QEL_ERRNO_ENUM
};

// "ENOENT" for 2; nullptr for a number without a name.
const char* ErrnoName(int value) noexcept;
// Spares callers the cast that a scoped enum needs. The name comes back without the underscore:
// Errno::EPERM_ gives "EPERM".
inline const char* ErrnoName(Errno value) noexcept { return ErrnoName(static_cast<int>(value)); }
// The symbolic name, or the number in decimal when it has none.
std::string ErrnoText(int value);

// Numbers as on x86 and Arm. Linux on MIPS differs for some of them; SIGUSR1, for example, is 16
// there.
enum class SigNum : int {
    SIGHUP_ = 1,
    SIGINT_ = 2,
    SIGQUIT_ = 3,
    SIGILL_ = 4,
    SIGTRAP_ = 5,
    SIGABRT_ = 6,
    SIGBUS_ = 7,
    SIGFPE_ = 8,
    // SIGKILL_ and SIGSTOP_ are the two signals a process cannot catch, block or ignore.
    SIGKILL_ = 9,
    SIGUSR1_ = 10,
    SIGSEGV_ = 11,
    SIGUSR2_ = 12,
    SIGPIPE_ = 13,
    SIGALRM_ = 14,
    SIGTERM_ = 15,
    SIGSTKFLT_ = 16,
    SIGCHLD_ = 17,
    SIGCONT_ = 18,
    SIGSTOP_ = 19,
    SIGTSTP_ = 20,
    SIGTTIN_ = 21,
    SIGTTOU_ = 22,
    SIGURG_ = 23,
    SIGXCPU_ = 24,
    SIGXFSZ_ = 25,
    SIGVTALRM_ = 26,
    SIGPROF_ = 27,
    SIGWINCH_ = 28,
    SIGIO_ = 29,
    SIGPWR_ = 30,
    SIGSYS_ = 31,
};

// Only the three access modes are named; every other open flag comes from
// the constant table (OsDefs) and is carried as int.
enum class OpenFlags : int {
    // The modes are values of a two-bit field, not separate flags, and O_RDONLY is 0, so testing
    // with & against one mode does not work. Mask the flags with 3 first and compare: O_RDWR |
    // O_CREAT is octal 102, and 102 & 3 gives 2.
    O_RDONLY_ = 0,
    O_WRONLY_ = 1,
    O_RDWR_ = 2,
};

}  // namespace QelCommon
