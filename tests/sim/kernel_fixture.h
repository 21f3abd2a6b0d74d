// A kernel server of the simulated device on a scratch directory, for tests
// that talk to MTD devices directly (the server's own tests and the SDK's
// MTD functions, which take the device path).
//
// The test process moves into a private mount namespace first, so the FUSE
// mount can never outlive it on the host.
#ifndef TESTS_SIM_KERNEL_FIXTURE_H
#define TESTS_SIM_KERNEL_FIXTURE_H

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "kernel_process.h"
#include "journal.h"

class KernelFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the kernel server needs root (FUSE mounts in a private mount namespace)";
        static const std::string ns_error = simkernel::EnterPrivateMountNamespace();
        ASSERT_EQ(ns_error, "");
        char tmpl[] = "/tmp/varn-kernel-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        mnt_ = dir_ + "/mnt";
        std::filesystem::create_directory(mnt_);
        cfg_ = simkernel::KernelConfig::ForModel(simkernel::FlashModel::Flash, dir_ + "/flash.img",
                                                 dir_ + "/journal.jsonl");
    }

    void TearDown() override
    {
        if (server_) {
            EXPECT_TRUE(server_->Stop()) << "the server did not stop cleanly";
        }
        server_.reset();
        if (!dir_.empty()) {
            EXPECT_FALSE(IsMounted(mnt_)) << mnt_ << " left mounted";
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

    // Builds cfg_'s flash image and starts the server on it.
    void StartKernel(const simkernel::FlashImageOptions &options = {})
    {
        ASSERT_EQ(simkernel::BuildFlashImage(cfg_.image, cfg_.layout, options), "");
        std::string err;
        server_ = simkernel::KernelServer::Start(cfg_, mnt_, &err);
        ASSERT_TRUE(server_) << err;
    }

    std::string Dev(int n) const { return mnt_ + "/dev/mtd" + std::to_string(n); }

    std::vector<simkernel::JournalEntry> Journal() const { return simkernel::ReadJournal(cfg_.journal); }
    std::vector<simkernel::JournalEntry> Events(std::string_view event, std::string_view part = {}) const
    {
        return simkernel::Select(Journal(), event, part);
    }

    static bool IsMounted(const std::string &path)
    {
        std::ifstream in("/proc/self/mountinfo");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string id, parent, devno, root, point;
            fields >> id >> parent >> devno >> root >> point;
            if (point == path)
                return true;
        }
        return false;
    }

    static std::string ReadText(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // The errno of one ioctl on a freshly opened device (0 on success).
    static int Ioctl(const std::string &dev, unsigned long request, void *arg)
    {
        int fd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return errno;
        int rc = ioctl(fd, request, arg);
        int err = rc < 0 ? errno : 0;
        close(fd);
        return err;
    }

    simkernel::KernelConfig cfg_;
    std::string dir_;
    std::string mnt_;
    std::unique_ptr<simkernel::KernelServer> server_;
};

#endif
