// Another process holding an exclusive flock on a file until released, for
// tests of writers that must give way to a reader's lock.
#ifndef TESTS_SUPPORT_LOCK_HOLDER_H
#define TESTS_SUPPORT_LOCK_HOLDER_H

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace varn::test {

class LockHolder {
public:
    explicit LockHolder(const char *path)
    {
        int ready[2];
        if (pipe(ready) != 0 || pipe(release_) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release_[1]);
            const int fd = open(path, O_RDONLY);
            const char ok = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? '1' : '0';
            if (write(ready[1], &ok, 1) != 1)
                _exit(1);
            char c;
            (void)!read(release_[0], &c, 1);  // until the parent lets go
            _exit(0);
        }
        close(ready[1]);
        close(release_[0]);
        char ok = '0';
        locked_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == '1';
        close(ready[0]);
    }
    ~LockHolder() { Release(); }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

    void Release()
    {
        // A byte, not the end of the pipe: another forked child may hold a
        // copy of its write end.
        if (release_[1] >= 0) {
            (void)!write(release_[1], "x", 1);
            close(release_[1]);
        }
        release_[1] = -1;
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool locked() const { return locked_; }

private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
    bool locked_ = false;
};

}  // namespace varn::test

#endif
