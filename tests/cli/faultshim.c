/*
 * Faults the file system rarely gives on request, injected by a preloaded
 * shim: SHIM_FAIL picks the call that fails; SHIM_MOVE renames a file
 * (SHIM_REPLACE also puts a new file in its place) once all data is written,
 * before anything is closed or removed; SHIM_GROW appends a line to a file at
 * that moment; SHIM_MODE_LOG records the output's mode before it gets the
 * input's.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int failing(const char *call)
{
    const char *f = getenv("SHIM_FAIL");
    return f && strcmp(f, call) == 0;
}

int close(int fd)
{
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "close");
    int writing = fd > 2 && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY;
    int ret = real(fd);
    if (ret == 0 && writing && failing("close")) {
        errno = EIO;
        return -1;
    }
    return ret;
}

/* Only the first read passes, so that the output exists when the next one fails. */
ssize_t read(int fd, void *buf, size_t size)
{
    static int reads;
    ssize_t (*real)(int, void *, size_t) =
        (ssize_t (*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    if (fd > 2 && failing("read") && reads++ > 0) {
        errno = EIO;
        return -1;
    }
    return real(fd, buf, size);
}

int fchmod(int fd, mode_t mode)
{
    int (*real)(int, mode_t) = (int (*)(int, mode_t))dlsym(RTLD_NEXT, "fchmod");
    if (failing("fchmod")) {
        errno = EPERM;
        return -1;
    }
    return real(fd, mode);
}

/* Fails only the call that gives a descriptor its O_APPEND back. */
int fcntl(int fd, int cmd, ...)
{
    int (*real)(int, int, ...) = (int (*)(int, int, ...))dlsym(RTLD_NEXT, "fcntl");
    va_list ap;
    va_start(ap, cmd);
    long arg = va_arg(ap, long);
    va_end(ap);
    if (cmd == F_SETFL && (arg & O_APPEND) && failing("fcntl")) {
        errno = EBADF;
        return -1;
    }
    return real(fd, cmd, arg);
}

off_t lseek(int fd, off_t off, int whence)
{
    off_t (*real)(int, off_t, int) = (off_t (*)(int, off_t, int))dlsym(RTLD_NEXT, "lseek");
    if (whence == SEEK_CUR && off > 0 && failing("lseek")) {
        errno = EINVAL;
        return -1;
    }
    return real(fd, off, whence);
}

int fchown(int fd, uid_t uid, gid_t gid)
{
    int (*real)(int, uid_t, gid_t) = (int (*)(int, uid_t, gid_t))dlsym(RTLD_NEXT, "fchown");
    const char *log = getenv("SHIM_MODE_LOG");
    struct stat st;
    if (log && uid != (uid_t)-1 && fstat(fd, &st) == 0) {
        FILE *f = fopen(log, "w");
        fprintf(f, "%o\n", (unsigned)(st.st_mode & 07777));
        fclose(f);
    }
    const char *src = getenv("SHIM_MOVE");
    if (src && uid != (uid_t)-1) {
        char moved[4096];
        snprintf(moved, sizeof(moved), "%s.moved", src);
        rename(src, moved);
        if (getenv("SHIM_REPLACE"))
            close(open(src, O_WRONLY | O_CREAT | O_EXCL, 0644));
    }
    const char *grow = getenv("SHIM_GROW");
    if (grow && uid != (uid_t)-1) {
        int g = open(grow, O_WRONLY | O_APPEND);
        if (g != -1) {
            (void)!write(g, "more\n", 5);
            close(g);
        }
    }
    if (failing("fchown")) {
        errno = EPERM;
        return -1;
    }
    return real(fd, uid, gid);
}
