// A standard stream of the process sent to /dev/null for one scope: what the code under
// measurement prints is kept off the figures.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

class QuietFd {
public:
    explicit QuietFd(int fd) : fd_(fd) {
        flush();
        saved_ = dup(fd_);
        const int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) {
            dup2(null_fd, fd_);
            close(null_fd);
        }
    }
    ~QuietFd() {
        flush();
        if (saved_ >= 0) {
            dup2(saved_, fd_);
            close(saved_);
        }
    }
    QuietFd(const QuietFd&) = delete;
    QuietFd& operator=(const QuietFd&) = delete;

private:
    static void flush() {
        std::fflush(nullptr);
        std::cout.flush();
    }
    int fd_;
    int saved_ = -1;
};
