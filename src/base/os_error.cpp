/*
 * Turns errno numbers into fixed texts and into errors whose number can be found again later.
 * ErrnoText reads a constant table; Errno keeps one shared Error per number in a mutex-guarded
 * registry. PathError, LinkError and SyscallError wrap that shared Error with the details of the
 * operation, so ErrnoOf can follow a wrapped error's causes, meet the shared one and give its
 * number back. That comparison runs against registry entries, and an entry exists only once Errno
 * has been called for its number.
 */
#include "base/os_error.h"

#include <fmt/format.h>

#include <map>

#include "base/thread_annotations.h"

namespace sv::base {

namespace {

// Lower-case texts of the Linux errno values.
constexpr const char* kErrnoText[] = {
    "",
    "operation not permitted",                            // 1 EPERM
    "no such file or directory",                          // 2 ENOENT
    "no such process",                                    // 3 ESRCH
    "interrupted system call",                            // 4 EINTR
    "input/output error",                                 // 5 EIO
    "no such device or address",                          // 6 ENXIO
    "argument list too long",                             // 7 E2BIG
    "exec format error",                                  // 8 ENOEXEC
    "bad file descriptor",                                // 9 EBADF
    "no child processes",                                 // 10 ECHILD
    "resource temporarily unavailable",                   // 11 EAGAIN
    "cannot allocate memory",                             // 12 ENOMEM
    "permission denied",                                  // 13 EACCES
    "bad address",                                        // 14 EFAULT
    "block device required",                              // 15 ENOTBLK
    "device or resource busy",                            // 16 EBUSY
    "file exists",                                        // 17 EEXIST
    "invalid cross-device link",                          // 18 EXDEV
    "no such device",                                     // 19 ENODEV
    "not a directory",                                    // 20 ENOTDIR
    "is a directory",                                     // 21 EISDIR
    "invalid argument",                                   // 22 EINVAL
    "too many open files in system",                      // 23 ENFILE
    "too many open files",                                // 24 EMFILE
    "inappropriate ioctl for device",                     // 25 ENOTTY
    "text file busy",                                     // 26 ETXTBSY
    "file too large",                                     // 27 EFBIG
    "no space left on device",                            // 28 ENOSPC
    "illegal seek",                                       // 29 ESPIPE
    "read-only file system",                              // 30 EROFS
    "too many links",                                     // 31 EMLINK
    "broken pipe",                                        // 32 EPIPE
    "numerical argument out of domain",                   // 33 EDOM
    "numerical result out of range",                      // 34 ERANGE
    "resource deadlock avoided",                          // 35 EDEADLK
    "file name too long",                                 // 36 ENAMETOOLONG
    "no locks available",                                 // 37 ENOLCK
    "function not implemented",                           // 38 ENOSYS
    "directory not empty",                                // 39 ENOTEMPTY
    "too many levels of symbolic links",                  // 40 ELOOP
    "",                                                   // 41
    "no message of desired type",                         // 42 ENOMSG
    "identifier removed",                                 // 43 EIDRM
    "channel number out of range",                        // 44 ECHRNG
    "level 2 not synchronized",                           // 45 EL2NSYNC
    "level 3 halted",                                     // 46 EL3HLT
    "level 3 reset",                                      // 47 EL3RST
    "link number out of range",                           // 48 ELNRNG
    "protocol driver not attached",                       // 49 EUNATCH
    "no CSI structure available",                         // 50 ENOCSI
    "level 2 halted",                                     // 51 EL2HLT
    "invalid exchange",                                   // 52 EBADE
    "invalid request descriptor",                         // 53 EBADR
    "exchange full",                                      // 54 EXFULL
    "no anode",                                           // 55 ENOANO
    "invalid request code",                               // 56 EBADRQC
    "invalid slot",                                       // 57 EBADSLT
    "",                                                   // 58
    "bad font file format",                               // 59 EBFONT
    "device not a stream",                                // 60 ENOSTR
    "no data available",                                  // 61 ENODATA
    "timer expired",                                      // 62 ETIME
    "out of streams resources",                           // 63 ENOSR
    "machine is not on the network",                      // 64 ENONET
    "package not installed",                              // 65 ENOPKG
    "object is remote",                                   // 66 EREMOTE
    "link has been severed",                              // 67 ENOLINK
    "advertise error",                                    // 68 EADV
    "srmount error",                                      // 69 ESRMNT
    "communication error on send",                        // 70 ECOMM
    "protocol error",                                     // 71 EPROTO
    "multihop attempted",                                 // 72 EMULTIHOP
    "RFS specific error",                                 // 73 EDOTDOT
    "bad message",                                        // 74 EBADMSG
    "value too large for defined data type",              // 75 EOVERFLOW
    "name not unique on network",                         // 76 ENOTUNIQ
    "file descriptor in bad state",                       // 77 EBADFD
    "remote address changed",                             // 78 EREMCHG
    "can not access a needed shared library",             // 79 ELIBACC
    "accessing a corrupted shared library",               // 80 ELIBBAD
    ".lib section in a.out corrupted",                    // 81 ELIBSCN
    "attempting to link in too many shared libraries",    // 82 ELIBMAX
    "cannot exec a shared library directly",              // 83 ELIBEXEC
    "invalid or incomplete multibyte or wide character",  // 84 EILSEQ
    "interrupted system call should be restarted",        // 85 ERESTART
    "streams pipe error",                                 // 86 ESTRPIPE
    "too many users",                                     // 87 EUSERS
    "socket operation on non-socket",                     // 88 ENOTSOCK
    "destination address required",                       // 89 EDESTADDRREQ
    "message too long",                                   // 90 EMSGSIZE
    "protocol wrong type for socket",                     // 91 EPROTOTYPE
    "protocol not available",                             // 92 ENOPROTOOPT
    "protocol not supported",                             // 93 EPROTONOSUPPORT
    "socket type not supported",                          // 94 ESOCKTNOSUPPORT
    "operation not supported",                            // 95 EOPNOTSUPP
    "protocol family not supported",                      // 96 EPFNOSUPPORT
    "address family not supported by protocol",           // 97 EAFNOSUPPORT
    "address already in use",                             // 98 EADDRINUSE
    "cannot assign requested address",                    // 99 EADDRNOTAVAIL
    "network is down",                                    // 100 ENETDOWN
    "network is unreachable",                             // 101 ENETUNREACH
    "network dropped connection on reset",                // 102 ENETRESET
    "software caused connection abort",                   // 103 ECONNABORTED
    "connection reset by peer",                           // 104 ECONNRESET
    "no buffer space available",                          // 105 ENOBUFS
    "transport endpoint is already connected",            // 106 EISCONN
    "transport endpoint is not connected",                // 107 ENOTCONN
    "cannot send after transport endpoint shutdown",      // 108 ESHUTDOWN
    "too many references: cannot splice",                 // 109 ETOOMANYREFS
    "connection timed out",                               // 110 ETIMEDOUT
    "connection refused",                                 // 111 ECONNREFUSED
    "host is down",                                       // 112 EHOSTDOWN
    "no route to host",                                   // 113 EHOSTUNREACH
    "operation already in progress",                      // 114 EALREADY
    "operation now in progress",                          // 115 EINPROGRESS
    "stale NFS file handle",                              // 116 ESTALE
    "structure needs cleaning",                           // 117 EUCLEAN
    "not a XENIX named type file",                        // 118 ENOTNAM
    "no XENIX semaphores available",                      // 119 ENAVAIL
    "is a named type file",                               // 120 EISNAM
    "remote I/O error",                                   // 121 EREMOTEIO
    "disk quota exceeded",                                // 122 EDQUOT
    "no medium found",                                    // 123 ENOMEDIUM
    "wrong medium type",                                  // 124 EMEDIUMTYPE
    "operation canceled",                                 // 125 ECANCELED
    "required key not available",                         // 126 ENOKEY
    "key has expired",                                    // 127 EKEYEXPIRED
    "key has been revoked",                               // 128 EKEYREVOKED
    "key was rejected by service",                        // 129 EKEYREJECTED
    "owner died",                                         // 130 EOWNERDEAD
    "state not recoverable",                              // 131 ENOTRECOVERABLE
    "operation not possible due to RF-kill",              // 132 ERFKILL
    "memory page has hardware error",                     // 133 EHWPOISON
};

// Registry behind Errno and ErrnoOf. Entries are added on first use and nothing here erases or
// changes them, which is what lets Errno hand out references that stay usable after the lock is
// released.
struct ErrnoErrors {
    Mutex mu;
    std::map<int, Error> byNumber GUARDED_BY(mu);  // node-based: references stay valid
};

// The function-local static is initialised exactly once, even when threads race to the first call.
// The object is never deleted, so references from Errno remain valid while static destructors run
// at exit. Callers must lock mu themselves before touching byNumber.
ErrnoErrors& errnoErrors() {
    static ErrnoErrors* e = new ErrnoErrors;
    return *e;
}

}  // namespace

// Reads only constant data and takes no lock, so Errno can call it while holding the registry's
// mutex. Using the table instead of strerror keeps the texts independent of the locale and the C
// library.
std::string ErrnoText(int errnum) {
    constexpr int n = static_cast<int>(sizeof(kErrnoText) / sizeof(kErrnoText[0]));
    // The range tests must come first: they keep a negative or too large errnum from indexing
    // outside the table. A blank entry falls through to the number form.
    if (errnum > 0 && errnum < n && kErrnoText[errnum][0] != '\0') return kErrnoText[errnum];
    // The table has 134 slots, 0 to 133, so 134 gives "errno 134"; likewise 0 gives "errno 0" and
    // -1 gives "errno -1".
    return fmt::format("errno {}", errnum);
}

// Finds or creates the entry under one lock, so two threads asking for the same new number get the
// same object. The first Errno(2) inserts an Error with the text "no such file or directory";
// later calls return a reference to that entry. A number without a text gets an entry too.
const Error& Errno(int errnum) {
    auto& reg = errnoErrors();
    MutexLock lock(reg.mu);
    auto it = reg.byNumber.find(errnum);
    // Searching first means that the text and the Error are built only on a miss; emplace then
    // gives the iterator of the new node as .first.
    if (it == reg.byNumber.end()) it = reg.byNumber.emplace(errnum, Error(ErrnoText(errnum))).first;
    return it->second;
}

// Goes through the chain from the outside in and returns the number of the first link that matches
// a registered error, so the outermost errno wins if there are several. For PathError("open",
// "/x", 2) the match comes from its cause, the entry for 2. IsNotExist and IsExist rest on this
// result.
int ErrnoOf(const Error& err) {
    auto& reg = errnoErrors();
    // Held for the whole walk, because the inner loop iterates over the shared map. Calling Errno
    // in here would lock mu a second time on the same thread.
    MutexLock lock(reg.mu);
    for (const Error* e = &err; e != nullptr; e = e->Cause()) {
        // The map is keyed by number but the search is by error, hence a linear scan for each link
        // of the chain.
        for (const auto& [num, known] : reg.byNumber) {
            if (e->SameAs(known)) return num;
        }
    }
    // 0 can stand for "no match" because Linux errno values start at 1.
    return 0;
}

// PathError takes its message from here, so the plain text and the Error read alike. An empty path
// still leaves its blank, as in "open : permission denied".
std::string OSErrorText(std::string_view op, std::string_view path, int errnum) {
    return fmt::format("{} {}: {}", op, path, ErrnoText(errnum));
}

// errnum arrives by value, so a caller can pass errno directly: formatting and allocation in here
// cannot alter the number.
Error PathError(std::string_view op, std::string_view path, int errnum) {
    // The first argument is the complete message, errno text included, and the second is the
    // cause. Both must come from the same errnum, or the printed text and ErrnoOf would disagree.
    return Error::Wrap(OSErrorText(op, path, errnum), Errno(errnum));
}

// Unlike in PathError, the format covers only the operation and the two paths; Wrap adds ": " and
// the cause's text. With errnum 17 the result ends in ": file exists", and putting ErrnoText into
// the format would print that twice.
Error LinkError(std::string_view op, std::string_view from, std::string_view to, int errnum) {
    return Wrap(Errno(errnum), "{} {} {}", op, from, to);
}

// The name is passed through "{}" rather than used as the format, so braces in it print as they
// are. detail::OsError in reader.h picks this form when a stream has no name.
Error SyscallError(std::string_view syscall, int errnum) { return Wrap(Errno(errnum), "{}", syscall); }

}  // namespace sv::base
