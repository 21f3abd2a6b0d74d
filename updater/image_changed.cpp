// The checksum reader and the test whether the package's boot-loader image
// differs from what the boot-loader partition holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flash_internal.h"
#include "updater_internal.h"

namespace {

constexpr char kSrc[] = "updater";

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
    vlibc::UniquePipe pipe(popen(cmd, "r"));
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

namespace {

// The padded copy lives at a fixed name in the shared /tmp. Whatever stands
// there (a file, a link someone planted, a directory) is removed first, and
// the copy is made into a file created here, exclusively: no link is ever
// followed and no file of someone else is written.
vlibc::UniqueFd CreateImageBuffer()
{
    VLIBCExec("/bin/rm", "-rf", UPDT_IMAGE_BUFFER_FILE, nullptr, nullptr);
    return vlibc::UniqueFd(
        open(UPDT_IMAGE_BUFFER_FILE, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// Whether the name still leads to the file created above.
bool SameFile(int fd, const char *path)
{
    struct stat a {};
    struct stat b {};
    return fstat(fd, &a) == 0 && lstat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Appends `count` bytes of 0xFF. A write that fails, or that is cut short
// and cannot be completed, leaves a copy that no longer stands for the
// image: false.
bool AppendErased(int fd, long long count)
{
    if (lseek(fd, 0, SEEK_END) < 0)
        return false;
    char ff[65536];
    std::memset(ff, 0xFF, sizeof ff);
    while (count > 0) {
        const size_t n = count < static_cast<long long>(sizeof ff) ? static_cast<size_t>(count) : sizeof ff;
        const ssize_t w = write(fd, ff, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        count -= w;
    }
    return true;
}

}  // namespace

extern "C" int UPDTIsImageChanged(const char *szImage, const uint32_t *pulSize)
{
    if (szImage == nullptr || pulSize == nullptr)
        return 0;
    char devCrc[UPDT_CKSUM_TEXT_SIZE] = "";
    char devSize[UPDT_CKSUM_TEXT_SIZE] = "";
    if (UPDTGetCksum(UPDT_BOOTLOADER_DEVICE, devCrc, devSize) != 0)
        return -1;

    // The padded copy goes on every way out.
    const vlibc::TempFileGuard cleanup(UPDT_IMAGE_BUFFER_FILE);
    const vlibc::UniqueFd buffer = CreateImageBuffer();
    if (!buffer) {
        UPDT_LOG("fail to open %s", UPDT_IMAGE_BUFFER_FILE);
        return 0;
    }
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

    // Erased flash reads as 0xFF: pad the image to the device's size. A
    // copy that cannot be padded (or that is no longer ours) decides
    // nothing: the boot loader is left as it is.
    const long long devBytes = std::strtoll(devSize, nullptr, 10);
    const long long pad = devBytes - static_cast<long long>(*pulSize);
    if (!SameFile(buffer.get(), UPDT_IMAGE_BUFFER_FILE) || (pad > 0 && !AppendErased(buffer.get(), pad))) {
        UPDT_LOG("fail to pad %s to the size of %s", UPDT_IMAGE_BUFFER_FILE, UPDT_BOOTLOADER_DEVICE);
        return 0;
    }

    char imgCrc[UPDT_CKSUM_TEXT_SIZE] = "";
    char imgSize[UPDT_CKSUM_TEXT_SIZE] = "";
    if (UPDTGetCksum(UPDT_IMAGE_BUFFER_FILE, imgCrc, imgSize) != 0)
        return 0;
    return std::strcmp(devCrc, imgCrc) != 0 ? 1 : 0;
}
