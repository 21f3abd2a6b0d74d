// The one-line checksum list beside the placed system archive: the line of
// "/usr/bin/cksum -o 3" for the archive's bare name, then size plus sample
// offset and the sample, so that the list verifies the archive relative to
// its own directory.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <algorithm>
#include <sys/wait.h>
#include <unistd.h>

#include "updater_internal.h"
#include "vlibc_cxx.h"

namespace {

constexpr char kSrc[] = "updater";
// The directory, base name, list path and line of this step.
constexpr size_t kTextSize = 256;

// Returns to the saved working directory when the step ends, however.
class CwdRestorer {
public:
    explicit CwdRestorer(const char *dir) : dir_(dir) {}
    ~CwdRestorer()
    {
        if (dir_ && chdir(dir_) != 0)
            UPDT_LOG("Failed to chdir back to %s [%m]", dir_);
    }
    // The explicit return of the success path, which reports its failure.
    bool Restore()
    {
        const char *dir = dir_;
        dir_ = nullptr;
        if (chdir(dir) == 0)
            return true;
        UPDT_LOG("Failed to chdir back to %s [%m]", dir);
        return false;
    }

private:
    const char *dir_;
};

// Whether a line of cksum names the file: checksum, size, the name.
bool IsCksumLineOf(std::string_view line, std::string_view name)
{
    auto word = [&line]() {
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) {
            line = {};
            return std::string_view {};
        }
        line.remove_prefix(start);
        const size_t end = line.find_first_of(" \t");
        std::string_view w = line.substr(0, end);
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
        return w;
    };
    auto digits = [](std::string_view w) {
        return !w.empty() && w.find_first_not_of("0123456789") == std::string_view::npos;
    };
    const std::string_view crc = word();
    const std::string_view size = word();
    if (!digits(crc) || !digits(size))
        return false;
    const size_t start = line.find_first_not_of(" \t");
    return start != std::string_view::npos && line.substr(start) == name;
}

// The last line that cksum prints for the name, only when cksum succeeded
// and the line names the file: a failed cksum must not leave a line that
// reads as a checksum.
bool CksumLine(const char *name, char (&line)[kTextSize])
{
    vlibc::UniqueProcPipe fp(VLIBCProcPopen("/usr/bin/cksum", "r", "-o", "3", name, static_cast<char *>(nullptr)));
    if (!fp) {
        UPDT_LOG("cksum popen failed!");
        return false;
    }
    vlibc::LineBuffer buf;
    std::string last;
    for (ssize_t n; (n = getline(&buf.data, &buf.cap, fp.get())) >= 0;) {
        last.assign(buf.data, static_cast<size_t>(n));
        if (!last.empty() && last.back() == '\n')
            last.pop_back();
    }
    const int status = VLIBCProcPclose(fp.release());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !IsCksumLineOf(last, name)) {
        UPDT_LOG("cksum of %s failed, status %d", name, status);
        return false;
    }
    std::snprintf(line, sizeof line, "%s", last.c_str());
    return true;
}

bool WriteList(const char *dir, const char *base, const char *archive)
{
    if (chdir(dir) != 0) {
        UPDT_LOG("Failed to chdir [%m]");
        return false;
    }
    if (!VLIBCFileIsRegular(base)) {
        UPDT_LOG("%s not exists!", archive);
        return false;
    }
    char line[kTextSize];
    if (!CksumLine(base, line))
        return false;
    int offset = -1;
    int sample = 0;
    int size = 0;
    if (VLIBCCksumFileSample(archive, &offset, &sample, &size) != 0) {
        UPDT_LOG("Failed to calculate checksum of %s", archive);
        return false;
    }
    // A path cut to fit would name another file.
    char listPath[kTextSize];
    const bool fits = vlibc::FormatInto(listPath, "%s/%s", dir, UPDT_CKSUM_LIST_NAME);
    const vlibc::UniqueFile list(fits ? std::fopen(listPath, "w") : nullptr);
    if (!list) {
        UPDT_LOG("Failed to open file %s", listPath);
        return false;
    }
    char entry[kTextSize * 2];
    const int len = std::snprintf(entry, sizeof entry, "%s %ld %ld\n", line,
                                  static_cast<long>(size) + offset, static_cast<long>(sample));
    const size_t want = len < 0 ? 0 : std::min(static_cast<size_t>(len), sizeof entry - 1);
    if (std::fwrite(entry, 1, want, list.get()) != want)
        UPDT_LOG("writing unequal bytes to file");
    return true;
}

}  // namespace

extern "C" int UPDTWriteArchiveChecksum(const char *szArchive)
{
    if (!szArchive)
        return -1;
    const vlibc::UniqueMalloc<char> cwd(getcwd(nullptr, 0));
    if (!cwd) {
        UPDT_LOG("Failed to getcwd [%m]");
        return -1;
    }
    char dir[kTextSize];
    char base[kTextSize];
    std::snprintf(dir, sizeof dir, "%s", szArchive);
    std::snprintf(base, sizeof base, "%s", szArchive);
    if (char *slash = std::strrchr(dir, '/')) {
        if (slash == dir)
            slash[1] = '\0';
        else
            *slash = '\0';
        std::snprintf(base, sizeof base, "%s", std::strrchr(szArchive, '/') + 1);
    } else {
        std::snprintf(dir, sizeof dir, ".");
    }

    CwdRestorer back(cwd.get());
    if (!WriteList(dir, base, szArchive))
        return -1;
    if (!back.Restore())
        return -1;
    UPDT_LOG("checksum of %s is written", szArchive);
    return 0;
}
