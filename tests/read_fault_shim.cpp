// Preloaded into the program by program_threads_test.cpp: reads of standard
// input, a regular file, meet what a test sets up at one offset of it, once
// a read reaches that offset.
//
//   CASEFOLD_TEST_FAULT=fail    the bytes before CASEFOLD_TEST_FAULT_AT are read as
//                               they are; a read from there on fails with EIO
//   CASEFOLD_TEST_FAULT=grow    first, CASEFOLD_TEST_FAULT_SIZE bytes of
//                               grown_byte() are added to the file's end
//   CASEFOLD_TEST_FAULT=shrink  first, the file is cut to CASEFOLD_TEST_FAULT_SIZE bytes
//
// or writes to standard output meet a full disk once they have written
// CASEFOLD_TEST_FAULT_AT bytes:
//
//   CASEFOLD_TEST_FAULT=full    a write that would go past it writes up to it,
//                               and the next fails with ENOSPC
//
// A read "reaches" the offset when the offset is among the bytes it asks
// for. Growing and cutting happen once, before that read, and every read
// after sees the file changed. No read is under way meanwhile: a read that
// overlaps a cut can find the cut-off pages gone and read zeros, which is the
// kernel's doing, not the program's.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "read_fault.hpp"

namespace {

enum class fault { none, fail, grow, shrink, full };

struct setup {
    fault kind = fault::none;
    off_t at = 0;
    off_t size = 0;
};

setup read_setup() {
    setup how;
    const char* const kind = std::getenv("CASEFOLD_TEST_FAULT");
    const char* const at = std::getenv("CASEFOLD_TEST_FAULT_AT");
    const char* const size = std::getenv("CASEFOLD_TEST_FAULT_SIZE");
    if (kind == nullptr || at == nullptr) {
        return how;
    }
    how.kind = std::strcmp(kind, "fail") == 0     ? fault::fail
               : std::strcmp(kind, "grow") == 0   ? fault::grow
               : std::strcmp(kind, "shrink") == 0 ? fault::shrink
               : std::strcmp(kind, "full") == 0   ? fault::full
                                                  : fault::none;
    how.at = std::strtoll(at, nullptr, 10);
    how.size = size != nullptr ? std::strtoll(size, nullptr, 10) : 0;
    return how;
}

const setup& the_setup() {
    static const setup how = read_setup();
    return how;
}

std::atomic<bool> changed{false};

// Held shared by every read of standard input, and alone while the file is
// changed.
pthread_rwlock_t file_lock = PTHREAD_RWLOCK_INITIALIZER;

class shared_hold {
public:
    shared_hold() { pthread_rwlock_rdlock(&file_lock); }
    ~shared_hold() { pthread_rwlock_unlock(&file_lock); }
    shared_hold(const shared_hold&) = delete;
    shared_hold& operator=(const shared_hold&) = delete;
};

// Grows or cuts the file once; the first read to get here does it, the
// others wait until it is done.
void change_file() {
    static std::atomic<int> state{0};  // 0 not yet, 1 under way, 2 done
    int expected = 0;
    if (!state.compare_exchange_strong(expected, 1)) {
        while (state.load() != 2) {
        }
        return;
    }
    pthread_rwlock_wrlock(&file_lock);
    const int file = open("/proc/self/fd/0", O_WRONLY | O_CLOEXEC);
    if (file >= 0) {
        const setup& how = the_setup();
        if (how.kind == fault::shrink) {
            [[maybe_unused]] const int cut = ftruncate(file, how.size);
        } else {
            const off_t end = lseek(file, 0, SEEK_END);
            char piece[4096];
            for (off_t done = 0; done < how.size;) {
                const off_t left = how.size - done;
                const std::size_t length =
                    left < static_cast<off_t>(sizeof piece) ? static_cast<std::size_t>(left) : sizeof piece;
                for (std::size_t i = 0; i < length; ++i) {
                    piece[i] = grown_byte(static_cast<std::size_t>(done) + i);
                }
                if (pwrite(file, piece, length, end + done) != static_cast<ssize_t>(length)) {
                    break;
                }
                done += static_cast<off_t>(length);
            }
        }
        close(file);
    }
    changed.store(true);
    pthread_rwlock_unlock(&file_lock);
    state.store(2);
}

// What a read of `count` bytes at `offset` may ask for: fewer bytes, or
// none with an error (-1). Grows or cuts the file first where set up to.
ssize_t allowed(int fd, std::size_t count, off_t offset) {
    const setup& how = the_setup();
    if (fd != 0 || how.kind == fault::none || count == 0) {
        return static_cast<ssize_t>(count);
    }
    if (how.kind == fault::full) {
        return static_cast<ssize_t>(count);
    }
    const bool reaches = offset + static_cast<off_t>(count) > how.at;
    if (how.kind == fault::fail) {
        if (offset >= how.at) {
            errno = EIO;
            return -1;
        }
        return reaches ? static_cast<ssize_t>(how.at - offset) : static_cast<ssize_t>(count);
    }
    if (reaches && offset <= how.at && !changed.load()) {
        change_file();
    }
    return static_cast<ssize_t>(count);
}

template <typename function>
function next(const char* name) {
    return reinterpret_cast<function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Bytes written to standard output so far.
std::atomic<off_t> written{0};

extern "C" {

ssize_t write(int fd, const void* data, std::size_t count) {
    static const auto real = next<ssize_t (*)(int, const void*, std::size_t)>("write");
    const setup& how = the_setup();
    if (fd != 1 || how.kind != fault::full || count == 0) {
        return real(fd, data, count);
    }
    const off_t room = how.at - written.load();
    if (room <= 0) {
        errno = ENOSPC;
        return -1;
    }
    const std::size_t taken = static_cast<off_t>(count) < room ? count : static_cast<std::size_t>(room);
    const ssize_t put = real(fd, data, taken);
    if (put > 0) {
        written += put;
    }
    return put;
}

ssize_t read(int fd, void* data, std::size_t count) {
    static const auto real = next<ssize_t (*)(int, void*, std::size_t)>("read");
    if (fd != 0) {
        return real(fd, data, count);
    }
    const off_t offset = lseek(0, 0, SEEK_CUR);
    const ssize_t asked = offset < 0 ? static_cast<ssize_t>(count) : allowed(fd, count, offset);
    const shared_hold hold;
    return asked < 0 ? -1 : real(fd, data, static_cast<std::size_t>(asked));
}

ssize_t pread(int fd, void* data, std::size_t count, off_t offset) {
    static const auto real = next<ssize_t (*)(int, void*, std::size_t, off_t)>("pread");
    if (fd != 0) {
        return real(fd, data, count, offset);
    }
    const ssize_t asked = allowed(fd, count, offset);
    const shared_hold hold;
    return asked < 0 ? -1 : real(fd, data, static_cast<std::size_t>(asked), offset);
}

ssize_t pread64(int fd, void* data, std::size_t count, off_t offset) {
    return pread(fd, data, count, offset);
}

// What the program calls instead where it is built with _FORTIFY_SOURCE.
ssize_t __read_chk(int fd, void* data, std::size_t count, std::size_t) {
    return read(fd, data, count);
}

ssize_t __pread_chk(int fd, void* data, std::size_t count, off_t offset, std::size_t) {
    return pread(fd, data, count, offset);
}

ssize_t __pread64_chk(int fd, void* data, std::size_t count, off_t offset, std::size_t) {
    return pread(fd, data, count, offset);
}

}  // extern "C"
