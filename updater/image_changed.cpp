// The checksum reader and the test whether the package's boot-loader image
// differs from what the boot-loader partition holds.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "flash_internal.h"
#include "updater_internal.h"

namespace {

constexpr char kSrc[] = "updater";

struct PipeCloser {
    void operator()(FILE *f) const { pclose(f); }
};
struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};

// Removes the padded copy on every way out.
struct RemoveOnExit {
    ~RemoveOnExit() { unlink(UPDT_IMAGE_BUFFER_FILE); }
};

}  // namespace

extern "C" int UPDTGetCksum(const char *szPath, char *szCrc, char *szSize)
{
    if (szPath == nullptr || szCrc == nullptr || szSize == nullptr)
        return -1;
    // A path cut short would checksum some other file.
    char cmd[sizeof UPDT_CKSUM_PROGRAM + 2 + 2 * 256 + 2];
    const std::string quoted = updt::ShellQuoted(szPath);
    if (std::strlen(szPath) > 255 || !updt::FormatInto(cmd, "%s %s", UPDT_CKSUM_PROGRAM, quoted.c_str())) {
        UPDT_LOG_PLAIN("Fail to get checksum of %s\n", szPath);
        return -1;
    }
    std::unique_ptr<FILE, PipeCloser> pipe(popen(cmd, "r"));
    if (!pipe) {
        UPDT_LOG_PLAIN("Fail to get checksum of %s\n", szPath);
        return -1;
    }
    char crc[UPDT_CKSUM_TEXT_SIZE];
    char size[UPDT_CKSUM_TEXT_SIZE];
    if (std::fscanf(pipe.get(), "%15s", crc) == 1)
        std::memcpy(szCrc, crc, sizeof crc);
    else
        UPDT_LOG("Fail to get checksum, err=%m");
    if (std::fscanf(pipe.get(), "%15s", size) == 1)
        std::memcpy(szSize, size, sizeof size);
    else
        UPDT_LOG("Fail to get file size, err=%m");
    return 0;
}

extern "C" int UPDTIsImageChanged(const char *szImage, const uint32_t *pulSize)
{
    if (szImage == nullptr || pulSize == nullptr)
        return 0;
    char devCrc[UPDT_CKSUM_TEXT_SIZE] = "";
    char devSize[UPDT_CKSUM_TEXT_SIZE] = "";
    if (UPDTGetCksum(UPDT_BOOTLOADER_DEVICE, devCrc, devSize) != 0)
        return -1;

    RemoveOnExit cleanup;
    const std::string cmd = "/bin/cp " + updt::ShellQuoted(szImage) + " " + UPDT_IMAGE_BUFFER_FILE;
    const int status = std::system(cmd.c_str());
    // A copy ended by a signal did not copy either; it counts as a failure
    // with the shell's number for it.
    int ret = 0;
    if (status == -1)
        ret = 127;
    else if (WIFEXITED(status))
        ret = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        ret = 128 + WTERMSIG(status);
    if (ret != 0) {
        UPDT_LOG("fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", szImage, ret);
        return ret;
    }

    {
        std::unique_ptr<FILE, FileCloser> f(std::fopen(UPDT_IMAGE_BUFFER_FILE, "a"));
        if (!f) {
            UPDT_LOG("fail to open %s", UPDT_IMAGE_BUFFER_FILE);
            return 0;
        }
        // Erased flash reads as 0xFF: pad the image to the device's size.
        const long long devBytes = std::strtoll(devSize, nullptr, 10);
        long long pad = devBytes - static_cast<long long>(*pulSize);
        char ff[4096];
        std::memset(ff, 0xFF, sizeof ff);
        while (pad > 0) {
            const size_t n = pad < static_cast<long long>(sizeof ff) ? static_cast<size_t>(pad) : sizeof ff;
            if (std::fwrite(ff, 1, n, f.get()) != n)
                break;
            pad -= static_cast<long long>(n);
        }
    }

    char imgCrc[UPDT_CKSUM_TEXT_SIZE] = "";
    char imgSize[UPDT_CKSUM_TEXT_SIZE] = "";
    if (UPDTGetCksum(UPDT_IMAGE_BUFFER_FILE, imgCrc, imgSize) != 0)
        return 0;
    return std::strcmp(devCrc, imgCrc) != 0 ? 1 : 0;
}
